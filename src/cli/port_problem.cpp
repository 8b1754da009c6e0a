#include "cli/port_problem.h"

#include "platform/port_access.h"
#include "session/port_advice.h"

namespace {
constexpr QStringView kListHint = u"The command 'ports' lists the serial ports of this computer.";
}

QStringList explainPortProblem(const QString &path) {
    return {portProblemAdvice(path, kListHint)};
}

QStringList explainPortProblem(const QString &path, const PortAccess &access) {
    return {portProblemAdvice(path, access, kListHint)};
}
