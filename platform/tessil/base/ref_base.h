#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tessil {

class RefBase;

/// What weak pointers to an object share: whether it still lives. Outlives the object while weak pointers
/// hold it.
class WeakLink {
 public:
  explicit WeakLink(const RefBase* object) : object_(object) {}
  WeakLink(const WeakLink&) = delete;
  WeakLink& operator=(const WeakLink&) = delete;

  void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  /// Takes a strong reference to the object if it still has one; false once it is being destroyed.
  bool tryIncStrong(const void* id);
  /// The object is being destroyed: weak pointers no longer reach it.
  void objectDestroyed() {
    {
      std::lock_guard guard(lock_);
      object_ = nullptr;
    }
    release();
  }

 private:
  std::mutex lock_;
  const RefBase* object_;
  // The weak pointers, and one for the object while it lives.
  std::atomic<int32_t> holders_{1};
};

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
    // Every holder's writes happen before the deletion: release for this one, acquire for the others'. Not a
    // release with an acquire fence: ThreadSanitizer does not see fences and would report each deletion.
    if (strongCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t strongCount() const { return strongCount_.load(std::memory_order_relaxed); }
  /// Takes a strong reference unless none is left (the object is being destroyed); what weak pointers use.
  bool tryIncStrong([[maybe_unused]] const void* id) const {
    int32_t count = strongCount_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (strongCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  /// The link that weak pointers to this object share, made on first use; the caller holds it once more.
  WeakLink* holdWeakLink() const {
    WeakLink* link = weakLink_.load(std::memory_order_acquire);
    if (link == nullptr) {
      auto* made = new WeakLink(this);
      if (weakLink_.compare_exchange_strong(link, made, std::memory_order_acq_rel)) {
        link = made;
      } else {
        made->release();
      }
    }
    link->hold();
    return link;
  }

 protected:
  RefBase() = default;
  virtual ~RefBase() {
    // A weak pointer that tries to promote meanwhile finds no strong reference left, and the link's lock
    // keeps this object's count readable until the link no longer points here.
    if (WeakLink* link = weakLink_.load(std::memory_order_acquire)) link->objectDestroyed();
  }

 private:
  mutable std::atomic<int32_t> strongCount_{0};
  mutable std::atomic<WeakLink*> weakLink_{nullptr};
};

inline bool WeakLink::tryIncStrong(const void* id) {
  std::lock_guard guard(lock_);
  return object_ != nullptr && object_->tryIncStrong(id);
}

template <typename T>
class wp;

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
  template <typename U>
  friend class wp;
  struct Adopt {};
  // Takes over a strong reference already taken.
  sp(T* object, Adopt) : object_(object) {}

  void swapWith(sp& other) { std::swap(object_, other.object_); }
  void take() {
    if (object_ != nullptr) object_->incStrong(this);
  }
  void drop() {
    if (object_ != nullptr) object_->decStrong(this);
  }

  T* object_ = nullptr;
};

/// A weak pointer: names a RefBase object without keeping it alive; promote() gives a strong pointer while
/// the object lives, null after. Thread-safe as sp is: one wp per thread, or guarded.
template <typename T>
class wp {
 public:
  wp() = default;
  wp(const sp<T>& object) : object_(object.get()), link_(object ? object->holdWeakLink() : nullptr) {}
  wp(const wp& other) : object_(other.object_), link_(other.link_) {
    if (link_ != nullptr) link_->hold();
  }
  wp(wp&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), link_(std::exchange(other.link_, nullptr)) {}
  wp& operator=(wp other) noexcept {
    std::swap(object_, other.object_);
    std::swap(link_, other.link_);
    return *this;
  }
  ~wp() {
    if (link_ != nullptr) link_->release();
  }

  /// A strong pointer to the object while it lives; null once its last strong reference is gone.
  sp<T> promote() const {
    if (link_ == nullptr || !link_->tryIncStrong(this)) return sp<T>();
    return sp<T>(object_, typename sp<T>::Adopt());
  }
  /// The object's address, for comparison only: it may be gone.
  const T* unsafeGet() const { return object_; }

 private:
  T* object_ = nullptr;
  WeakLink* link_ = nullptr;
};

/// Casts a strong pointer down the hierarchy when the object is of type T; null otherwise.
template <typename T, typename U>
sp<T> dynamicPointerCast(const sp<U>& pointer) {
  return sp<T>(dynamic_cast<T*>(pointer.get()));
}

}  // namespace tessil
