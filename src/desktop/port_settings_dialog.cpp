/*
 * Builds the port and line-settings form, fills it from the caller's values and stores new ones
 * only when OK is accepted. The system-port constructor delegates to the one taking a port list,
 * which creates the widgets, fills them and then connects the OK check; descriptions are added
 * afterwards. Fixed choices carry their value as int item data, while port and baud rate are free
 * text and are read back as text. updateOkButton keeps OK disabled while either text is unusable,
 * and accept relies on that state. A beacon search refills the same boxes but leaves the stored
 * choice alone until OK.
 */
#include "desktop/port_settings_dialog.h"

#include "desktop/qt_prompts.h"
#include "platform/port_list.h"
#include "platform/port_names.h"
#include "platform/qt_event_pump.h"
#include "platform/qt_port_factory.h"
#include "platform/system_port_list.h"
#include "session/beacon_finder.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// One entry of a fixed combo box. The value must survive a cast to int and back, since that is how
// the box keeps it.
template <typename Value> struct Choice {
    const char *label;
    Value value;
};

// The first entry of each table is also what selectValue shows for a value the table lacks, so the
// order matters.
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

// The array's length is deduced from the table, so a new row there is enough to add an entry. The
// parent owns the box.
template <typename Value, std::size_t N>
QComboBox *choiceBox(const QString &name, const Choice<Value> (&choices)[N], QWidget *parent) {
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    for (const Choice<Value> &choice : choices)
        box->addItem(QString::fromLatin1(choice.label), static_cast<int>(choice.value));
    return box;
}

// findData gives -1 for a value that is not in the box, and max turns that into index 0: 9 data
// bits would show as "5", and OK would then store 5.
template <typename Value> void selectValue(QComboBox *box, Value value) {
    box->setCurrentIndex(std::max(0, box->findData(static_cast<int>(value))));
}

// Reverses the cast made in choiceBox. It needs a current entry, because empty item data would
// read as 0.
template <typename Value> Value selectedValue(const QComboBox *box) {
    return static_cast<Value>(box->currentData().toInt());
}

// Presents a ready-made list as a PortList, so that the search asks exactly the ports findBeacon
// put together.
class GivenPorts : public PortList {
public:
    explicit GivenPorts(QStringList ports) : m_ports(std::move(ports)) {}
    QStringList ports() const override { return m_ports; }

private:
    QStringList m_ports;
};

// Returns 0 for whatever is not a positive int, which updateOkButton takes as unusable: " 9600 "
// gives 9600, while "", "-5" and "3000000000" give 0, the last because it overflows int.
int baudFromText(const QString &text) {
    bool ok = false;
    const int baud = text.trimmed().toInt(&ok);
    return ok && baud > 0 ? baud : 0;
}

} // namespace

PortSettingsDialog::PortSettingsDialog(const QString &portName, const SerialSettings &settings, QWidget *parent)
    : PortSettingsDialog(portName, settings, systemPorts(), parent) {
    // What the system says of each port ("USB Serial Port (COM5), FTDI, USB 0403:6001"): beside the box for the port
    // chosen, and as each entry's tip in the list.
    for (const PortEntry &entry : SystemPortList::entries())
        if (!entry.description.isEmpty())
            m_portDescriptions.insert(entry.name, entry.description);
    // A port without a description gets an empty tip, because value() returns an empty string for
    // a missing key.
    for (int i = 0; i < m_portBox->count(); ++i)
        m_portBox->setItemData(i, m_portDescriptions.value(m_portBox->itemText(i)), Qt::ToolTipRole);
    // The delegated constructor chose the port while the descriptions were still empty, so the
    // label has to be refreshed here.
    showPortDescription();
}

// Runs on each change of the port text. Names are matched with samePortName rather than by hash
// lookup, hence the scan over all entries; without a match the label is hidden.
void PortSettingsDialog::showPortDescription() {
    const QString typed = m_portBox->currentText().trimmed();
    QString description;
    for (auto it = m_portDescriptions.cbegin(); it != m_portDescriptions.cend(); ++it)
        if (samePortName(it.key(), typed))
            description = it.value();
    m_portDescription->setText(description);
    m_portDescription->setVisible(!description.isEmpty());
}

PortSettingsDialog::PortSettingsDialog(const QString &portName, const SerialSettings &settings,
                                       const QStringList &ports, QWidget *parent)
    : QDialog(parent), m_portBox(new QComboBox(this)), m_baudBox(new QComboBox(this)),
      m_dataBitsBox(choiceBox(QStringLiteral("ComboBox_DataBits"), kDataBits, this)),
      m_parityBox(choiceBox(QStringLiteral("ComboBox_Parity"), kParities, this)),
      m_stopBitsBox(choiceBox(QStringLiteral("ComboBox_StopBits"), kStopBits, this)),
      m_flowControlBox(choiceBox(QStringLiteral("ComboBox_FlowControl"), kFlowControls, this)), m_portName(portName),
      m_settings(settings), m_listedPorts(ports), m_portFactory(std::make_unique<QtPortFactory>()) {
    setObjectName(QStringLiteral("PortSettingsDialog"));
    setWindowTitle(QStringLiteral("COM port configuration"));
    setModal(true);

    m_portBox->setObjectName(QStringLiteral("ComboBox_Port"));
    m_portBox->setEditable(true);
    // Without this, pressing Enter in the editable box would add the typed text to the list.
    m_portBox->setInsertPolicy(QComboBox::NoInsert);
    m_portBox->addItems(ports);

    m_baudBox->setObjectName(QStringLiteral("ComboBox_BaudRate"));
    m_baudBox->setEditable(true);
    m_baudBox->setInsertPolicy(QComboBox::NoInsert);
    for (qint32 baud : kBaudRates)
        m_baudBox->addItem(QString::number(baud), baud);
    // The validator still lets unfinished input such as an empty text or "0" stand, so
    // updateOkButton checks the number again.
    m_baudBox->setValidator(new QIntValidator(1, std::numeric_limits<int>::max(), m_baudBox));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_okButton = buttons->button(QDialogButtonBox::Ok);
    m_okButton->setObjectName(QStringLiteral("Button_OK"));
    m_cancelButton = buttons->button(QDialogButtonBox::Cancel);
    m_cancelButton->setObjectName(QStringLiteral("Button_Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &PortSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortSettingsDialog::reject);

    m_findButton = new QPushButton(QStringLiteral("Find beacon"), this);
    m_findButton->setObjectName(QStringLiteral("Button_FindBeacon"));
    // Push buttons in a dialog are auto-default, so without this Enter could start a search
    // instead of pressing OK.
    m_findButton->setAutoDefault(false);
    connect(m_findButton, &QPushButton::clicked, this, &PortSettingsDialog::findBeacon);
    m_findResult = new QLabel(this);
    m_findResult->setObjectName(QStringLiteral("Label_FindResult"));
    m_findResult->setTextFormat(Qt::PlainText);
    m_findResult->setWordWrap(true);
    m_findResult->setVisible(false);
    // Room for a device path beside the button ("/dev/ttyUSB0", "/dev/pts/12").
    m_portBox->setMinimumContentsLength(14);
    auto *portRow = new QHBoxLayout;
    portRow->addWidget(m_portBox, 1);
    portRow->addWidget(m_findButton);

    m_portDescription = new QLabel(this);
    m_portDescription->setObjectName(QStringLiteral("Label_PortDescription"));
    m_portDescription->setTextFormat(Qt::PlainText);
    m_portDescription->setVisible(false);
    // The label must exist before this connection, since preselectPort below can change the text
    // and so run the slot at once.
    connect(m_portBox, &QComboBox::editTextChanged, this, &PortSettingsDialog::showPortDescription);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Port:"), portRow);
    form->addRow(QString(), m_portDescription);
    form->addRow(QStringLiteral("Baud rate:"), m_baudBox);
    form->addRow(QStringLiteral("Data bits:"), m_dataBitsBox);
    form->addRow(QStringLiteral("Parity:"), m_parityBox);
    form->addRow(QStringLiteral("Stop bits:"), m_stopBitsBox);
    form->addRow(QStringLiteral("Flow control:"), m_flowControlBox);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_findResult);
    layout->addWidget(buttons);

    // The boxes are filled before the OK check is connected; the explicit call at the end then
    // sets the button's first state.
    preselectPort(portName);
    showSettings(settings);
    connect(m_portBox, &QComboBox::editTextChanged, this, &PortSettingsDialog::updateOkButton);
    connect(m_baudBox, &QComboBox::editTextChanged, this, &PortSettingsDialog::updateOkButton);
    updateOkButton();
}

// Defined here because the header only declares PortFactory, and unique_ptr needs the complete
// type to delete it.
PortSettingsDialog::~PortSettingsDialog() = default;

void PortSettingsDialog::findBeacon() {
    QStringList ports = m_listedPorts;
    // The port in the field may be a device the system does not list, such as the virtual beacon's pseudo-terminal.
    const QString typed = m_portBox->currentText().trimmed();
    // Compared with samePortName, so that a listed port is not asked a second time under another
    // spelling.
    const bool listed =
        std::any_of(ports.cbegin(), ports.cend(), [&](const QString &p) { return samePortName(p, typed); });
    // A typed name that does not exist is left out of the search.
    if (!typed.isEmpty() && !listed && SystemPortList::exists(typed))
        ports.append(typed);

    // Events are still handled during the search, so the disabled button keeps a click from
    // starting a second search inside the first.
    m_findButton->setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // The search waits in an event loop of its own for the answers, as a modal box does.
    QtEventPump pump;
    // The leading :: selects the free function; the bare name would find this member, which takes
    // no arguments.
    const BeaconSearch search = ::findBeacon(GivenPorts(ports), *m_portFactory, pump);
    QGuiApplication::restoreOverrideCursor();
    m_findButton->setEnabled(true);

    const QString text = describeBeaconSearch(search);
    m_findResult->setText(text);
    m_findResult->setVisible(true);
    if (const std::optional<BeaconSearch::Answer> found = search.found()) {
        preselectPort(found->port);
        // The defaults of SerialSettings serve as the beacon's line settings. Only the boxes
        // change here, so Cancel still leaves the earlier choice in place.
        showSettings(SerialSettings{});
        updateOkButton();
        return;
    }
    if (m_prompts) {
        m_prompts->messageBox(text);
        return;
    }
    // A temporary is enough, because messageBox returns only after the box is closed.
    QtPrompts(this).messageBox(text);
}

QStringList PortSettingsDialog::systemPorts() {
    // In natural order, then (on Linux) the pseudo-terminals of this user's virtual beacons.
    QStringList names;
    for (const PortEntry &entry : SystemPortList::entries())
        names.append(entry.name);
    return names;
}

// Selecting the matching entry puts the list's own spelling of the name in the field, whichever
// spelling the caller used.
void PortSettingsDialog::preselectPort(const QString &portName) {
    for (int i = 0; i < m_portBox->count(); ++i) {
        if (samePortName(m_portBox->itemText(i), portName)) {
            m_portBox->setCurrentIndex(i);
            return;
        }
    }
    // A port that is there but is not listed (a pseudo-terminal, the demo's virtual beacon) stays chosen; a port that
    // is gone gives way to the first one listed.
    if (m_portBox->count() == 0 || SystemPortList::exists(portName)) {
        // Index -1 leaves no list entry current behind the free text. With an empty list there is
        // nothing to fall back on, so the name is kept even if the port does not exist.
        m_portBox->setCurrentIndex(-1);
        m_portBox->setEditText(portName);
    } else {
        // With COM3 and COM5 listed, a stored COM9 that no longer exists ends up as COM3.
        m_portBox->setCurrentIndex(0);
    }
}

// A rate from kBaudRates is selected as an entry; another one, such as 250000, is written into the
// field. Both end up in the text, which is where chosenSettings reads the rate.
void PortSettingsDialog::showSettings(const SerialSettings &settings) {
    const int listed = m_baudBox->findData(settings.baudRate);
    if (listed >= 0) {
        m_baudBox->setCurrentIndex(listed);
    } else {
        m_baudBox->setCurrentIndex(-1);
        m_baudBox->setEditText(QString::number(settings.baudRate));
    }
    selectValue(m_dataBitsBox, settings.dataBits);
    selectValue(m_parityBox, settings.parity);
    selectValue(m_stopBitsBox, settings.stopBits);
    selectValue(m_flowControlBox, settings.flowControl);
}

// Starts from the stored settings, so that a field without a box here would keep its value.
SerialSettings PortSettingsDialog::chosenSettings() const {
    SerialSettings chosen = m_settings;
    // Taken from the text, because a typed rate need not belong to any list entry.
    chosen.baudRate = baudFromText(m_baudBox->currentText());
    chosen.dataBits = selectedValue<int>(m_dataBitsBox);
    chosen.parity = selectedValue<SerialSettings::Parity>(m_parityBox);
    chosen.stopBits = selectedValue<SerialSettings::StopBits>(m_stopBitsBox);
    chosen.flowControl = selectedValue<SerialSettings::FlowControl>(m_flowControlBox);
    return chosen;
}

void PortSettingsDialog::updateOkButton() {
    m_okButton->setEnabled(!m_portBox->currentText().trimmed().isEmpty() && baudFromText(m_baudBox->currentText()) > 0);
}

// accept() can be called without a click on OK, so the button's state is checked again to keep an
// empty port or a zero rate from being stored.
void PortSettingsDialog::accept() {
    if (!m_okButton->isEnabled())
        return;
    // Stored before QDialog::accept() ends exec(), so the caller reads the new values as soon as
    // exec() returns.
    m_portName = m_portBox->currentText().trimmed();
    m_settings = chosenSettings();
    QDialog::accept();
}
