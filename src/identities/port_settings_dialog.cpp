/*
 * Shows a modal form for a port name and its serial settings and keeps what the user confirms. The
 * constructor fills the boxes, then preselectPort and showSettings turn the incoming values into
 * selections. While the user edits, updateOkButton keeps OK in step with the two editable boxes,
 * and accept reads the controls back into m_portName and m_settings. Until then those two hold the
 * values given to the constructor, so cancelling leaves them as they came.
 */
#include "identities/port_settings_dialog.h"

#include <QCollator>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QIntValidator>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// Pairs the text shown in a box with the value it stands for. The value is what gets stored and
// looked up, so a label can be reworded without touching the conversions.
template <typename Value> struct Choice {
    const char *label;
    Value value;
};

constexpr Choice<int> kDataBits[] = {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
constexpr Choice<SerialSettings::Parity> kParities[] = {{"None", SerialSettings::Parity::None},
                                                        {"Even", SerialSettings::Parity::Even},
                                                        {"Odd", SerialSettings::Parity::Odd},
                                                        {"Mark", SerialSettings::Parity::Mark},
                                                        {"Space", SerialSettings::Parity::Space}};
constexpr Choice<SerialSettings::StopBits> kStopBits[] = {{"1", SerialSettings::StopBits::One},
                                                          {"1.5", SerialSettings::StopBits::OneAndHalf},
                                                          {"2", SerialSettings::StopBits::Two}};
constexpr Choice<SerialSettings::FlowControl> kFlowControls[] = {
    {"None", SerialSettings::FlowControl::None},
    {"Hardware (RTS/CTS)", SerialSettings::FlowControl::Hardware},
    {"Software (XON/XOFF)", SerialSettings::FlowControl::Software}};

// N is deduced from the table, so adding a row to a table is enough to offer it. The value is
// stored as an int in the item data, the form that selectValue searches for and selectedValue
// casts back.
template <typename Value, std::size_t N>
QComboBox *choiceBox(const QString &name, const Choice<Value> (&choices)[N], QWidget *parent) {
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    for (const Choice<Value> &choice : choices)
        box->addItem(QString::fromLatin1(choice.label), static_cast<int>(choice.value));
    return box;
}

// findData gives -1 for a value the table lacks; max turns that into 0, so the first entry is
// selected and selectedValue has an item to read.
template <typename Value> void selectValue(QComboBox *box, Value value) {
    box->setCurrentIndex(std::max(0, box->findData(static_cast<int>(value))));
}

template <typename Value> Value selectedValue(const QComboBox *box) {
    return static_cast<Value>(box->currentData().toInt());
}

// "ttyUSB0" and "/dev/ttyUSB0" name the same port; the serial port accepts either.
bool samePort(const QString &a, const QString &b) {
    const QString dev = QStringLiteral("/dev/");
    return a == b || dev + a == b || a == dev + b;
}

// Gives 0 for everything that is not a positive int, so callers need one test: " 9600 " gives
// 9600, while "", "abc", "-5" and "3000000000" (beyond the int range) give 0.
int baudFromText(const QString &text) {
    bool ok = false;
    const int baud = text.trimmed().toInt(&ok);
    return ok && baud > 0 ? baud : 0;
}

} // namespace

PortSettingsDialog::PortSettingsDialog(const QString &portName, const SerialSettings &settings, QWidget *parent)
    : PortSettingsDialog(portName, settings, systemPorts(), parent) {}

// Takes the port list as an argument, so the dialog can be built without asking the system for its
// ports.
PortSettingsDialog::PortSettingsDialog(const QString &portName, const SerialSettings &settings,
                                       const QStringList &ports, QWidget *parent)
    : QDialog(parent), ComboBox_Port(new QComboBox(this)), ComboBox_BaudRate(new QComboBox(this)),
      ComboBox_DataBits(choiceBox(QStringLiteral("ComboBox_DataBits"), kDataBits, this)),
      ComboBox_Parity(choiceBox(QStringLiteral("ComboBox_Parity"), kParities, this)),
      ComboBox_StopBits(choiceBox(QStringLiteral("ComboBox_StopBits"), kStopBits, this)),
      ComboBox_FlowControl(choiceBox(QStringLiteral("ComboBox_FlowControl"), kFlowControls, this)),
      m_portName(portName), m_settings(settings) {
    setObjectName(QStringLiteral("PortSettingsDialog"));
    setWindowTitle(QStringLiteral("COM port configuration"));
    setModal(true);

    ComboBox_Port->setObjectName(QStringLiteral("ComboBox_Port"));
    ComboBox_Port->setEditable(true);
    // Text typed by the user stays in the edit line and is not added to the list when Enter is
    // pressed.
    ComboBox_Port->setInsertPolicy(QComboBox::NoInsert);
    ComboBox_Port->addItems(ports);

    ComboBox_BaudRate->setObjectName(QStringLiteral("ComboBox_BaudRate"));
    ComboBox_BaudRate->setEditable(true);
    ComboBox_BaudRate->setInsertPolicy(QComboBox::NoInsert);
    // The rate is stored as a number beside its text, so that showSettings can find it with
    // findData.
    for (qint32 baud : kBaudRates)
        ComboBox_BaudRate->addItem(QString::number(baud), baud);
    // The validator blocks letters, but an empty edit can still occur while typing, which is why
    // updateOkButton checks the number again.
    ComboBox_BaudRate->setValidator(new QIntValidator(1, std::numeric_limits<int>::max(), ComboBox_BaudRate));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The button box creates and owns both buttons; the members only point at them.
    Button_OK = buttons->button(QDialogButtonBox::Ok);
    Button_OK->setObjectName(QStringLiteral("Button_OK"));
    Button_Cancel = buttons->button(QDialogButtonBox::Cancel);
    Button_Cancel->setObjectName(QStringLiteral("Button_Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &PortSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortSettingsDialog::reject);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Port:"), ComboBox_Port);
    form->addRow(QStringLiteral("Baud rate:"), ComboBox_BaudRate);
    form->addRow(QStringLiteral("Data bits:"), ComboBox_DataBits);
    form->addRow(QStringLiteral("Parity:"), ComboBox_Parity);
    form->addRow(QStringLiteral("Stop bits:"), ComboBox_StopBits);
    form->addRow(QStringLiteral("Flow control:"), ComboBox_FlowControl);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    preselectPort(portName);
    showSettings(settings);
    // Connected after the initial values are in place, so the explicit call below sets the first
    // state of OK. Choosing a list entry changes the edit text too, so this one signal covers both
    // typing and choosing.
    connect(ComboBox_Port, &QComboBox::editTextChanged, this, &PortSettingsDialog::updateOkButton);
    connect(ComboBox_BaudRate, &QComboBox::editTextChanged, this, &PortSettingsDialog::updateOkButton);
    updateOkButton();
}

QStringList PortSettingsDialog::systemPorts() {
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        names.append(port.portName());
    QCollator collator;
    // Compares runs of digits as numbers, so ttyUSB2 comes before ttyUSB10.
    collator.setNumericMode(true);
    std::sort(names.begin(), names.end(), collator);
    return names;
}

// Tries the list first, in either spelling of the name, then falls back. With ttyS0 and ttyUSB0
// listed, "/dev/ttyUSB0" selects the second entry, "/dev/pts/3" is kept as typed text if it
// exists, and an empty name selects ttyS0. With nothing listed, the name goes into the edit even
// if it is empty, and OK then stays disabled.
void PortSettingsDialog::preselectPort(const QString &portName) {
    for (int i = 0; i < ComboBox_Port->count(); ++i) {
        if (samePort(ComboBox_Port->itemText(i), portName)) {
            ComboBox_Port->setCurrentIndex(i);
            return;
        }
    }
    // A device that exists but is not listed (a pseudo-terminal) stays chosen; a port that is gone gives way to the
    // first one listed.
    if (ComboBox_Port->count() == 0 || (!portName.isEmpty() && QFileInfo::exists(portName))) {
        // Deselecting also clears the edit text, so the name has to be set after it.
        ComboBox_Port->setCurrentIndex(-1);
        ComboBox_Port->setEditText(portName);
    } else {
        ComboBox_Port->setCurrentIndex(0);
    }
}

// A baud rate outside the list is shown as typed text instead of being replaced by a listed one.
// The other boxes are not editable, so an unknown value there ends up on the first entry.
void PortSettingsDialog::showSettings(const SerialSettings &settings) {
    const int listed = ComboBox_BaudRate->findData(settings.baudRate);
    if (listed >= 0) {
        ComboBox_BaudRate->setCurrentIndex(listed);
    } else {
        ComboBox_BaudRate->setCurrentIndex(-1);
        ComboBox_BaudRate->setEditText(QString::number(settings.baudRate));
    }
    selectValue(ComboBox_DataBits, settings.dataBits);
    selectValue(ComboBox_Parity, settings.parity);
    selectValue(ComboBox_StopBits, settings.stopBits);
    selectValue(ComboBox_FlowControl, settings.flowControl);
}

SerialSettings PortSettingsDialog::chosenSettings() const {
    // Starting from the incoming settings carries over whatever has no control in this form.
    SerialSettings chosen = m_settings;
    // Read from the text, not from the item data: typing a rate does not change the current item,
    // whose data could still belong to the earlier choice.
    chosen.baudRate = baudFromText(ComboBox_BaudRate->currentText());
    chosen.dataBits = selectedValue<int>(ComboBox_DataBits);
    chosen.parity = selectedValue<SerialSettings::Parity>(ComboBox_Parity);
    chosen.stopBits = selectedValue<SerialSettings::StopBits>(ComboBox_StopBits);
    chosen.flowControl = selectedValue<SerialSettings::FlowControl>(ComboBox_FlowControl);
    return chosen;
}

// OK needs a port name that is not just spaces and a positive baud rate. Whether the port exists
// is not checked here.
void PortSettingsDialog::updateOkButton() {
    Button_OK->setEnabled(!ComboBox_Port->currentText().trimmed().isEmpty() &&
                          baudFromText(ComboBox_BaudRate->currentText()) > 0);
}

// Repeats the OK check because this slot can be called without the button. When it refuses, the
// dialog stays open and the stored values do not change.
void PortSettingsDialog::accept() {
    if (!Button_OK->isEnabled())
        return;
    m_portName = ComboBox_Port->currentText().trimmed();
    m_settings = chosenSettings();
    QDialog::accept();
}
