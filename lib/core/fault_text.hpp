#pragma once
// The text of a caught fault, for the places that log or answer with it
// instead of letting it end the process.

#include <exception>
#include <string>

namespace core {

// The message of a core::Error, what() of a standard exception, a thrown
// string as it is, and "unknown fault" for anything else (or no fault).
std::string DescribeFault(const std::exception_ptr& fault);

}  // namespace core
