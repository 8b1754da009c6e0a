#include "platform/win_serial_port.h"

#include "platform/port_names.h"
#include "platform/windows_error.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QWinEventNotifier>

#include <windows.h>

#include <algorithm>
#include <utility>

namespace {

BYTE parityOf(SerialSettings::Parity parity) {
    switch (parity) {
    case SerialSettings::Parity::Even:
        return EVENPARITY;
    case SerialSettings::Parity::Odd:
        return ODDPARITY;
    case SerialSettings::Parity::Mark:
        return MARKPARITY;
    case SerialSettings::Parity::Space:
        return SPACEPARITY;
    case SerialSettings::Parity::None:
        break;
    }
    return NOPARITY;
}

BYTE stopBitsOf(SerialSettings::StopBits stopBits) {
    switch (stopBits) {
    case SerialSettings::StopBits::OneAndHalf:
        return ONE5STOPBITS;
    case SerialSettings::StopBits::Two:
        return TWOSTOPBITS;
    case SerialSettings::StopBits::One:
        break;
    }
    return ONESTOPBIT;
}

// FlushFileBuffers waits until the driver has sent what it holds; a line that never takes it (a peer holding the
// flow) would keep it waiting, so it runs in a thread of its own that is cancelled when the time is up.
DWORD WINAPI flushPort(void *port) {
    return FlushFileBuffers(static_cast<HANDLE>(port)) ? 0 : GetLastError();
}

void flushBounded(HANDLE port, int limitMs) {
    const HANDLE thread = CreateThread(nullptr, 0, flushPort, port, 0, nullptr);
    if (!thread)
        return;
    if (WaitForSingleObject(thread, DWORD(std::max(0, limitMs))) != WAIT_OBJECT_0) {
        CancelSynchronousIo(thread);
        WaitForSingleObject(thread, 1000);
    }
    CloseHandle(thread);
}

} // namespace

// The handle, the two overlapped operations and what they work on; kept out of the header with <windows.h>.
struct WinSerialPort::Io {
    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    OVERLAPPED write{};
    bool readPending = false;
    bool writePending = false;
    // The buffer of the read in flight, and the bytes of the write in flight: the driver works on them until the
    // operation has finished.
    QByteArray reading;
    QByteArray writing;
    std::unique_ptr<QWinEventNotifier> readNotifier;
    std::unique_ptr<QWinEventNotifier> writeNotifier;

    Io() {
        read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Io() {
        readNotifier.reset();
        writeNotifier.reset();
        if (read.hEvent)
            CloseHandle(read.hEvent);
        if (write.hEvent)
            CloseHandle(write.hEvent);
    }
};

WinSerialPort::WinSerialPort(QObject *parent) : QObject(parent) {}

WinSerialPort::~WinSerialPort() {
    if (isOpen())
        close();
}

bool WinSerialPort::isOpen() const {
    return m_io != nullptr;
}

void WinSerialPort::setSettings(const SerialSettings &settings) {
    m_settings = settings;
    if (isOpen())
        applySettings(nullptr);
}

bool WinSerialPort::applySettings(QString *error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_io->port, &dcb)) {
        if (error)
            *error = QStringLiteral("it is no serial port (%1)").arg(windowsErrorText(GetLastError()));
        return false;
    }
    const DCB driver = dcb;
    dcb.BaudRate = DWORD(m_settings.baudRate);
    dcb.ByteSize = BYTE(m_settings.dataBits);
    dcb.Parity = parityOf(m_settings.parity);
    dcb.StopBits = stopBitsOf(m_settings.stopBits);
    dcb.fBinary = TRUE;
    dcb.fParity = m_settings.parity != SerialSettings::Parity::None;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    const bool hardware = m_settings.flowControl == SerialSettings::FlowControl::Hardware;
    const bool software = m_settings.flowControl == SerialSettings::FlowControl::Software;
    dcb.fOutxCtsFlow = hardware;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fOutX = software;
    dcb.fInX = software;
    dcb.fTXContinueOnXoff = TRUE;
    if (!SetCommState(m_io->port, &dcb)) {
        // A driver without modem lines may refuse DTR and RTS: the line works all the same.
        dcb.fDtrControl = driver.fDtrControl;
        if (!hardware)
            dcb.fRtsControl = driver.fRtsControl;
        if (!SetCommState(m_io->port, &dcb)) {
            if (error)
                *error = windowsErrorText(GetLastError());
            return false;
        }
        EscapeCommFunction(m_io->port, CLRDTR);
        if (!hardware)
            EscapeCommFunction(m_io->port, CLRRTS);
    }
    return true;
}

bool WinSerialPort::open(QString *error) {
    if (isOpen())
        return true;
    const HANDLE port = CreateFileW(devicePath(m_name).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        if (error)
            *error = windowsErrorText(GetLastError());
        return false;
    }
    m_io = std::make_unique<Io>();
    m_io->port = port;
    ++m_opening;
    QString problem;
    // No time limits: a read finishes when its bytes are there, a write when the driver has them.
    COMMTIMEOUTS timeouts{};
    if (!m_io->read.hEvent || !m_io->write.hEvent || !applySettings(&problem) || !SetCommTimeouts(port, &timeouts)) {
        if (problem.isEmpty())
            problem = windowsErrorText(GetLastError());
        release();
        if (error)
            *error = problem;
        return false;
    }
    SetupComm(port, DWORD(kReadBufferBytes), 4096);
    m_io->readNotifier = std::make_unique<QWinEventNotifier>(m_io->read.hEvent);
    connect(m_io->readNotifier.get(), &QWinEventNotifier::activated, this, &WinSerialPort::onReadFinished);
    m_io->writeNotifier = std::make_unique<QWinEventNotifier>(m_io->write.hEvent);
    connect(m_io->writeNotifier.get(), &QWinEventNotifier::activated, this, &WinSerialPort::onWriteFinished);
    m_received.clear();
    m_toWrite.clear();
    startRead();
    return isOpen();
}

void WinSerialPort::startRead() {
    if (!isOpen() || m_io->readPending)
        return;
    const qint64 room = kReadBufferBytes - m_received.size();
    if (room <= 0)
        return; // started again once a delivery has made room
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(m_io->port, &errors, &status)) {
        loseLater(GetLastError());
        return;
    }
    // What the driver holds now, or else one byte: that read waits for the line.
    const qint64 want = std::clamp<qint64>(qint64(status.cbInQue), 1, std::min(room, kDeliveryBytes));
    m_io->reading.resize(want);
    ResetEvent(m_io->read.hEvent);
    if (!ReadFile(m_io->port, m_io->reading.data(), DWORD(want), nullptr, &m_io->read) &&
        GetLastError() != ERROR_IO_PENDING) {
        loseLater(GetLastError());
        return;
    }
    // Finished at once or later, the event is set and the notifier reports it.
    m_io->readPending = true;
}

void WinSerialPort::onReadFinished() {
    if (!isOpen() || !m_io->readPending)
        return;
    DWORD count = 0;
    if (!GetOverlappedResult(m_io->port, &m_io->read, &count, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        m_io->readPending = false;
        lose(error);
        return;
    }
    m_io->readPending = false;
    ResetEvent(m_io->read.hEvent);
    if (count == 0) {
        // A read without time limits ends empty only when the device has gone.
        lose(ERROR_BROKEN_PIPE);
        return;
    }
    m_received.append(m_io->reading.constData(), qsizetype(count));
    startRead();
    deliver();
}

void WinSerialPort::deliver() {
    m_deliveryScheduled = false;
    // What arrives while the handler runs (a box it opens runs an event loop), or stays behind a delivery of
    // kDeliveryBytes, follows in a later pass of the event loop.
    if (m_delivering || !isOpen() || m_received.isEmpty())
        return;
    const QByteArray bytes = m_received.left(kDeliveryBytes);
    m_received.remove(0, bytes.size());
    const QPointer<WinSerialPort> alive(this);
    m_delivering = true;
    deliverReceived(bytes);
    if (!alive)
        return;
    m_delivering = false;
    if (!isOpen())
        return;
    startRead();
    if (!m_received.isEmpty())
        scheduleDelivery();
}

void WinSerialPort::scheduleDelivery() {
    if (m_deliveryScheduled)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &WinSerialPort::deliver, Qt::QueuedConnection);
}

void WinSerialPort::write(const QByteArray &bytes) {
    if (!isOpen() || bytes.isEmpty())
        return;
    m_toWrite += bytes;
    startWrite();
}

void WinSerialPort::startWrite() {
    if (!isOpen() || m_io->writePending || m_toWrite.isEmpty())
        return;
    m_io->writing = std::exchange(m_toWrite, QByteArray());
    ResetEvent(m_io->write.hEvent);
    if (!WriteFile(m_io->port, m_io->writing.constData(), DWORD(m_io->writing.size()), nullptr, &m_io->write) &&
        GetLastError() != ERROR_IO_PENDING) {
        // Reported from the event loop, not from inside the caller's write().
        loseLater(GetLastError());
        return;
    }
    m_io->writePending = true;
}

// Takes the result of the write in flight; false when the device has gone (reported already).
bool WinSerialPort::finishWrite() {
    DWORD count = 0;
    if (!GetOverlappedResult(m_io->port, &m_io->write, &count, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return true;
        m_io->writePending = false;
        lose(error);
        return false;
    }
    m_io->writePending = false;
    ResetEvent(m_io->write.hEvent);
    // Without time limits a write takes everything; what it did not take goes first in the next one.
    if (qsizetype(count) < m_io->writing.size())
        m_toWrite.prepend(m_io->writing.mid(qsizetype(count)));
    m_io->writing.clear();
    return true;
}

void WinSerialPort::onWriteFinished() {
    if (!isOpen() || !m_io->writePending)
        return;
    if (finishWrite())
        startWrite();
}

void WinSerialPort::drain() {
    const QDeadlineTimer deadline(kDrainLimitMs);
    while (isOpen() && (m_io->writePending || !m_toWrite.isEmpty()) && !deadline.hasExpired()) {
        if (!m_io->writePending)
            startWrite();
        if (!isOpen() || !m_io->writePending)
            break;
        if (WaitForSingleObject(m_io->write.hEvent, DWORD(std::max<qint64>(1, deadline.remainingTime()))) !=
            WAIT_OBJECT_0)
            break;
        if (!finishWrite())
            return;
    }
    // The driver's own queue reaches the line.
    if (isOpen() && !deadline.hasExpired())
        flushBounded(m_io->port, int(deadline.remainingTime()));
}

void WinSerialPort::close() {
    if (!isOpen())
        return;
    drain();
    release();
}

void WinSerialPort::release() {
    if (!m_io)
        return;
    std::unique_ptr<Io> io = std::move(m_io);
    if (io->port != INVALID_HANDLE_VALUE) {
        // The driver lets go of the buffers before they go.
        CancelIoEx(io->port, nullptr);
        DWORD ignored = 0;
        if (io->readPending)
            GetOverlappedResult(io->port, &io->read, &ignored, TRUE);
        if (io->writePending)
            GetOverlappedResult(io->port, &io->write, &ignored, TRUE);
        CloseHandle(io->port);
    }
    m_received.clear();
    m_toWrite.clear();
}

void WinSerialPort::lose(unsigned long error) {
    if (!isOpen())
        return;
    const QString reason = windowsErrorText(error);
    release();
    deliverDeviceLost(reason);
}

void WinSerialPort::loseLater(unsigned long error) {
    QMetaObject::invokeMethod(
        this,
        [this, error, opening = m_opening] {
            // Only the opening that failed: not one closed and opened again meanwhile.
            if (m_opening == opening)
                lose(error);
        },
        Qt::QueuedConnection);
}
