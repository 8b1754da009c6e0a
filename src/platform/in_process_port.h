#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class SerialPort;

// A serial port served inside this process: the virtual beacon that --demo starts. While an object of this class
// lives, SystemSerialPort opens a port made by its maker under its name instead of a device of the system. The ports
// are made and used in the thread that opens them.
class InProcessPort {
public:
    using Maker = std::function<std::unique_ptr<SerialPort>()>;

    InProcessPort(QString name, Maker maker);
    ~InProcessPort();
    InProcessPort(const InProcessPort &) = delete;
    InProcessPort &operator=(const InProcessPort &) = delete;

    const QString &name() const { return m_name; }

    // A new, closed port served under `name`; null when nothing is served under it.
    static std::unique_ptr<SerialPort> create(const QString &name);
    static QStringList names();

private:
    QString m_name;
};
