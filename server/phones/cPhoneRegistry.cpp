// The registry's parts, made from the phones that the set-up read.
#include "cPhoneRegistry.h"

namespace telvina {

cPhoneRegistry::cPhoneRegistry(PhoneTable table, std::shared_ptr<LogWriter> writer)
    : log(std::move(writer)), directory(std::move(table)), subscribers(log), statuses(log), checks([this] {
          checkPhones();
      }) {}

} // namespace telvina
