/*
 * Sorts a held exception by rethrowing it into a chain of typed catch clauses, tried from top to
 * bottom.
 */
#include "lib/core/fault_text.hpp"

#include "lib/core/error.hpp"

namespace core {

std::string DescribeFault(const std::exception_ptr& fault) {
  // Rethrowing a null exception_ptr is undefined, so this test comes first.
  if (!fault) return "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const Error& err) {
    return err.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace core
