#include "lib/monitoring/run_guard.hpp"

#include <exception>
#include <typeinfo>

#include "lib/monitoring/duration.hpp"

namespace monitoring {
namespace {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const core::Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void RunGuard::reportCurrentFault() const {
  auto lifeSpan = std::chrono::steady_clock::now() - startTime;
  monitor.SetContext("app.runtime",
                     {{"lifeSpan", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(lifeSpan))}});
  const std::type_info* type = abi::__cxa_current_exception_type();
  monitor.CaptureFault(type != nullptr ? Demangle(type->name()) : "unknown", currentExceptionText(),
                       CurrentStack(1));
}

}  // namespace monitoring
