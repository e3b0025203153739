// Shows a page answer in test failures as "resolved <json>" or "rejected <json>".
#pragma once

#include <ostream>

#include <ossilan/webapp/ipc.h>

namespace ossilan::webapp {
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "resolved " : "rejected ") << a.json; }
}  // namespace ossilan::webapp
