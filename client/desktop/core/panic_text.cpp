/*
 * Turns a caught failure into a message text by rethrowing it and matching the thrown kind; a null
 * pointer or an unlisted kind gives kNoPanicMessage.
 */
#include "client/desktop/core/panic_text.hpp"

#include <string_view>

namespace qf::desktop {

std::string panic_text(std::exception_ptr failure) {
  if (!failure) return std::string(kNoPanicMessage);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    // A thrown null pointer also falls back to the placeholder.
    return s ? std::string(s) : std::string(kNoPanicMessage);
  } catch (...) {
  }
  return std::string(kNoPanicMessage);
}

}  // namespace qf::desktop
