#pragma once

#include <vector>

namespace tessil {

/// The platform's growable array.
template <typename T>
using Vector = std::vector<T>;

}  // namespace tessil
