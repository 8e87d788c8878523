/*
 * Reports the exception being handled; the life span is set first, because CaptureFault copies the
 * contexts.
 */
#include "lib/monitoring/run_guard.hpp"

#include <exception>
#include <typeinfo>

#include "lib/core/fault_text.hpp"
#include "lib/monitoring/duration.hpp"

namespace monitoring {

void RunGuard::reportCurrentFault() const {
  auto lifeSpan = std::chrono::steady_clock::now() - startTime;
  monitor.SetContext("app.runtime",
                     {{"lifeSpan", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(lifeSpan))}});
  // Null for an exception that is not a C++ one, hence "unknown".
  const std::type_info* type = abi::__cxa_current_exception_type();
  // Skipping 1 leaves out this function's own frame.
  monitor.CaptureFault(type != nullptr ? Demangle(type->name()) : "unknown",
                       core::DescribeFault(std::current_exception()), CurrentStack(1));
}

}  // namespace monitoring
