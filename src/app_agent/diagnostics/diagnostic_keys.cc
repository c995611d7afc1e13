#include "app_agent/diagnostics/diagnostic_keys.h"

namespace zent {
namespace agent {

const std::string kKeySeparator = ":";

}  // namespace agent
}  // namespace zent
