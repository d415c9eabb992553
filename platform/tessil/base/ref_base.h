#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tessil {

/// The base of reference-counted objects: deleted when the last strong reference is dropped.
class RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  /// Takes a strong reference; `id` names the holder and serves only for debugging.
  void incStrong([[maybe_unused]] const void* id) const {
    strongCount_.fetch_add(1, std::memory_order_relaxed);
  }
  /// Drops a strong reference and deletes the object when it was the last.
  void decStrong([[maybe_unused]] const void* id) const {
    // Release orders this holder's writes before the deletion; the acquire fence makes them visible to it.
    if (strongCount_.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      delete this;
    }
  }
  int32_t strongCount() const { return strongCount_.load(std::memory_order_relaxed); }

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strongCount_{0};
};

/// A strong pointer to a RefBase object; may be null.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  /// Adopts `object` with a new strong reference; an object is owned by `sp`s from its creation on.
  explicit sp(T* object) : object_(object) { take(); }
  sp(const sp& other) : object_(other.object_) { take(); }
  sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : object_(other.get()) {
    take();
  }
  template <typename U>
  sp(sp<U>&& other) noexcept : object_(other.get()) {
    take();
    other.clear();
  }
  ~sp() { drop(); }

  sp& operator=(sp other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  /// Creates a T from the arguments and returns the first strong pointer to it.
  template <typename... Args>
  static sp make(Args&&... args) {
    return sp(new T(std::forward<Args>(args)...));
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  /// Drops the reference, leaving the pointer null.
  void clear() { sp().swapWith(*this); }

  template <typename U>
  friend bool operator==(const sp& a, const sp<U>& b) {
    return a.get() == b.get();
  }
  friend bool operator==(const sp& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  void swapWith(sp& other) { std::swap(object_, other.object_); }
  void take() {
    if (object_ != nullptr) object_->incStrong(this);
  }
  void drop() {
    if (object_ != nullptr) object_->decStrong(this);
  }

  T* object_ = nullptr;
};

/// Casts a strong pointer down the hierarchy when the object is of type T; null otherwise.
template <typename T, typename U>
sp<T> dynamicPointerCast(const sp<U>& pointer) {
  return sp<T>(dynamic_cast<T*>(pointer.get()));
}

}  // namespace tessil
