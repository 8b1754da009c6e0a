#include "platform/qt_serial_port.h"

#include "platform/serial_line.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

namespace {

QSerialPort::Parity toQt(SerialSettings::Parity parity) {
    switch (parity) {
    case SerialSettings::Parity::Even:
        return QSerialPort::EvenParity;
    case SerialSettings::Parity::Odd:
        return QSerialPort::OddParity;
    case SerialSettings::Parity::Mark:
        return QSerialPort::MarkParity;
    case SerialSettings::Parity::Space:
        return QSerialPort::SpaceParity;
    case SerialSettings::Parity::None:
        break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(SerialSettings::StopBits stopBits) {
    switch (stopBits) {
    case SerialSettings::StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case SerialSettings::StopBits::Two:
        return QSerialPort::TwoStop;
    case SerialSettings::StopBits::One:
        break;
    }
    return QSerialPort::OneStop;
}

QSerialPort::FlowControl toQt(SerialSettings::FlowControl flow) {
    switch (flow) {
    case SerialSettings::FlowControl::Hardware:
        return QSerialPort::HardwareControl;
    case SerialSettings::FlowControl::Software:
        return QSerialPort::SoftwareControl;
    case SerialSettings::FlowControl::None:
        break;
    }
    return QSerialPort::NoFlowControl;
}

} // namespace

QtSerialPort::QtSerialPort(QObject *parent) : QObject(parent) {
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialPort::onReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialPort::onError);
    connect(&m_watch, &QTimer::timeout, this, &QtSerialPort::checkDevice);
}

QtSerialPort::~QtSerialPort() {
    if (m_port.isOpen())
        close();
}

QString QtSerialPort::portName() const {
    return m_name;
}

void QtSerialPort::setPortName(const QString &name) {
    m_name = name;
}

void QtSerialPort::setSettings(const SerialSettings &settings) {
    m_settings = settings;
    if (m_port.isOpen())
        applySettings();
}

void QtSerialPort::applySettings() {
    m_port.setBaudRate(m_settings.baudRate);
    m_port.setDataBits(static_cast<QSerialPort::DataBits>(m_settings.dataBits));
    m_port.setParity(toQt(m_settings.parity));
    m_port.setStopBits(toQt(m_settings.stopBits));
    m_port.setFlowControl(toQt(m_settings.flowControl));
}

bool QtSerialPort::open(QString *error) {
    if (m_port.isOpen())
        return true;
    // A device path (a pseudo-terminal, /dev/ttyUSB0) is taken as it is; a bare name is looked up by Qt.
    QString refusal;
    const QString device = serial_line::deviceName(m_name, &refusal);
    if (device.isEmpty()) {
        if (error)
            *error = refusal.isEmpty() ? QStringLiteral("no port name was given") : refusal;
        return false;
    }
    m_port.setPortName(device);
    if (!m_port.open(QIODevice::ReadWrite)) {
        if (error)
            *error = m_port.errorString();
        m_port.clearError();
        return false;
    }
    m_port.setReadBufferSize(kReadBufferBytes);
    applySettings();
    // Devices without modem lines refuse these; the line works all the same.
    m_port.setDataTerminalReady(false);
    if (m_settings.flowControl != SerialSettings::FlowControl::Hardware)
        m_port.setRequestToSend(false);
    m_port.clearError();
    if (const int interval = serial_line::watchIntervalMs(); interval > 0)
        m_watch.start(interval);
    return true;
}

void QtSerialPort::drain() {
    const QDeadlineTimer deadline(kDrainLimitMs);
    while (m_port.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!m_port.waitForBytesWritten(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            break;
    }
    // Bytes handed to the driver may still wait in its output queue; wait until the line has taken them, bounded,
    // since a peer that never reads would otherwise hold us forever.
    const serial_line::NativeHandle handle = m_port.handle();
    while (!deadline.hasExpired() && serial_line::queuedOutput(handle) > 0)
        QThread::msleep(2);
}

void QtSerialPort::close() {
    m_watch.stop();
    if (!m_port.isOpen())
        return;
    drain();
    m_port.close();
}

bool QtSerialPort::isOpen() const {
    return m_port.isOpen();
}

void QtSerialPort::write(const QByteArray &bytes) {
    if (!m_port.isOpen() || bytes.isEmpty())
        return;
    m_port.write(bytes);
    // QSerialPort only hands its buffer to the driver from the event loop; the main window blocks the thread between
    // a write and its read-back, and the write must reach the beacon during that pause, not behind it.
    m_port.flush();
}

qint64 QtSerialPort::bytesToWrite() const {
    return m_port.isOpen() ? m_port.bytesToWrite() : 0;
}

void QtSerialPort::onReadyRead() {
    m_readScheduled = false;
    // QSerialPort emits no readyRead while this slot runs; what arrives meanwhile, or stays behind a delivery of
    // kDeliveryBytes, is taken in a later pass of the event loop.
    if (m_delivering || !m_port.isOpen())
        return;
    const QByteArray bytes = m_port.read(kDeliveryBytes);
    if (!bytes.isEmpty()) {
        const QPointer<QtSerialPort> alive(this);
        m_delivering = true;
        deliverReceived(bytes);
        if (!alive)
            return;
        m_delivering = false;
    }
    if (m_port.isOpen() && m_port.bytesAvailable() > 0)
        scheduleRead();
}

void QtSerialPort::scheduleRead() {
    if (m_readScheduled)
        return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(this, &QtSerialPort::onReadyRead, Qt::QueuedConnection);
}

QString QtSerialPort::lossReason() {
    QByteArray lastBytes;
    const QString reason = serial_line::lossReason(m_port.handle(), m_port.errorString(), &lastBytes);
    if (!lastBytes.isEmpty())
        deliverReceived(lastBytes);
    return reason;
}

void QtSerialPort::checkDevice() {
    if (!m_port.isOpen() || serial_line::stillThere(m_port.handle()))
        return;
    lose();
}

void QtSerialPort::onError(QSerialPort::SerialPortError error) {
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return;
    if (!m_port.isOpen())
        return;
    lose();
}

void QtSerialPort::lose() {
    const QPointer<QtSerialPort> alive(this);
    const QString reason = lossReason();
    if (!alive || !m_port.isOpen())
        return;
    m_watch.stop();
    m_port.clearError();
    m_port.close();
    deliverDeviceLost(reason);
}
