#include "cli/port_problem.h"

#include "session/port_advice.h"

QStringList explainPortProblem(const QString &path) {
    return {portProblemAdvice(path, u"The command 'ports' lists the serial ports of this computer.")};
}
