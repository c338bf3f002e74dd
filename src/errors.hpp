// The one place that forms the core's error messages: "<operation>: <what>".
#pragma once

#include <stdexcept>
#include <string>

namespace zu::detail {

[[noreturn]] inline void throw_invalid(const std::string& operation, const std::string& what) {
    throw std::invalid_argument(operation + ": " + what);
}

[[noreturn]] inline void throw_runtime(const std::string& operation, const std::string& what) {
    throw std::runtime_error(operation + ": " + what);
}

}  // namespace zu::detail
