#include "KAVRO/Widgets/ConnectionPanel.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Widgets/ScaledFont.h"
#include "KAVRO/Widgets/SecondaryText.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace KAVRO {

namespace {

// Not QObject::tr: the panels' texts share one context with their presenter.
QString panelText(const char* english)
{
    return QCoreApplication::translate("ConnectionPanels", english);
}

constexpr int symbolSize = 52;
constexpr int textWidth = 380;
// The window is at least 680 wide; a title wraps only in a window that narrow.
constexpr int titleWidth = 600;

// The panels name their symbols as the design does; the desktop's icon theme
// has its own names for them. A theme that lacks them, or has them only
// smaller than the panel shows them, gives way to a drawing of the same thing.
enum class Drawing { cable, warning, lock };

struct SymbolIcon {
    const char* symbol;
    const char* themeNames[2];
    Drawing drawing;
};

constexpr SymbolIcon symbolIcons[] = {
    {"cable.connector", {"phone", "drive-removable-media-usb"}, Drawing::cable},
    {"exclamationmark.triangle", {"dialog-warning", "emblem-important"}, Drawing::warning},
    {"lock.circle", {"system-lock-screen", "changes-prevent"}, Drawing::lock},
};

// Thin lines in the secondary colour, as the design draws its symbols; laid
// out on a 52 by 52 grid and scaled to the size asked for.
QPixmap drawn(Drawing drawing, int size, qreal ratio, const QColor& color)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 52.0, size / 52.0);
    painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (drawing) {
    case Drawing::cable:
        // A USB plug on its cable.
        painter.drawRoundedRect(QRectF(17, 4, 18, 12), 1.5, 1.5);
        painter.drawRect(QRectF(21, 8, 3, 3));
        painter.drawRect(QRectF(28, 8, 3, 3));
        painter.drawRoundedRect(QRectF(14, 16, 24, 18), 3, 3);
        painter.drawLine(QPointF(26, 34), QPointF(26, 48));
        break;
    case Drawing::warning: {
        const QPolygonF triangle{QPointF(26, 5), QPointF(48, 45), QPointF(4, 45)};
        painter.drawPolygon(triangle);
        painter.drawLine(QPointF(26, 19), QPointF(26, 32));
        painter.setBrush(color);
        painter.drawEllipse(QPointF(26, 38.5), 1.2, 1.2);
        break;
    }
    case Drawing::lock:
        painter.drawEllipse(QPointF(26, 26), 23, 23);
        painter.drawRoundedRect(QRectF(17, 24, 18, 14), 2, 2);
        painter.drawArc(QRectF(20, 14, 12, 20), 0, 180 * 16);
        break;
    }
    return pixmap;
}

// The theme's icon at the size asked for, or the drawing when the theme has
// none that large (a small bitmap would be shown small, or blown up blurred).
QPixmap symbolPixmap(const QString& symbol, int size, qreal ratio, const QColor& color)
{
    const auto* found = std::find_if(std::begin(symbolIcons), std::end(symbolIcons), [&symbol](const SymbolIcon& entry) {
        return symbol == QLatin1String(entry.symbol);
    });
    if (found == std::end(symbolIcons))
        return {};
    for (const char* name : found->themeNames) {
        if (!QIcon::hasThemeIcon(QLatin1String(name)))
            continue;
        const QPixmap themed = QIcon::fromTheme(QLatin1String(name)).pixmap(QSize(size, size), ratio);
        if (!themed.isNull() && themed.deviceIndependentSize().width() >= size)
            return themed;
    }
    return drawn(found->drawing, size, ratio, color);
}

// Device and error texts come from outside: they are never read as markup.
QLabel* textLabel(const char* objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A wrapping label in a centred column is given the width of its longest
// line, up to `widest`, and the height its text takes at that width.
void setWrappedText(QLabel* label, const QString& text, int widest)
{
    label->setText(text);
    int natural = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        natural = std::max(natural, label->fontMetrics().horizontalAdvance(line));
    const int width = std::clamp(natural + 2 * label->margin() + 4, 1, widest);
    // Nested columns do not pass heights for widths on, so the label states its own.
    label->setFixedSize(width, std::max(label->heightForWidth(width), 1));
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

ConnectionPanel::ConnectionPanel(DeviceModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_symbol(new QLabel(this))
    , m_title(textLabel("panelTitle", this))
    , m_message(textLabel("panelMessage", this))
    , m_progress(new QWidget(this))
    , m_tryAgain(new QPushButton(panelText("Try Again"), this))
    , m_photoImport(new QWidget(this))
    , m_connectAnyway(new QPushButton(panelText("Connect Anyway"), m_photoImport))
    , m_problem(textLabel("photoImportProblem", m_photoImport))
{
    m_symbol->setObjectName(QStringLiteral("panelSymbol"));
    m_symbol->setAlignment(Qt::AlignCenter);
    scaleFont(m_title, 1.3, QFont::DemiBold);
    setTextColor(m_message, secondaryTextColor(palette()));

    auto* busy = new QProgressBar(m_progress);
    busy->setRange(0, 0); // no end known: the bar only shows that something runs
    busy->setTextVisible(false);
    busy->setFixedWidth(160);
    m_progressLabel = textLabel("progressLabel", m_progress);
    auto* progressColumn = new QVBoxLayout(m_progress);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(8);
    progressColumn->addWidget(busy, 0, Qt::AlignHCenter);
    progressColumn->addWidget(m_progressLabel, 0, Qt::AlignHCenter);

    m_tryAgain->setObjectName(QStringLiteral("tryAgain"));
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { m_model.connect(false).detach(); });

    m_connectAnyway->setObjectName(QStringLiteral("connectAnyway"));
    m_connectAnyway->setDefault(true);
    connect(m_connectAnyway, &QPushButton::clicked, this,
            [this] { m_model.connectThroughPhotoImport(false).detach(); });
    auto* explanation = textLabel("photoImportExplanation", m_photoImport);
    scaleFont(explanation, 0.85);
    setWrappedText(explanation, photoImportExplanation(), textWidth);
    setTextColor(explanation, secondaryTextColor(palette()));
    scaleFont(m_problem, 0.85);
    setTextColor(m_problem, QColor(0xc0, 0x1c, 0x28));
    auto* optionColumn = new QVBoxLayout(m_photoImport);
    optionColumn->setContentsMargins(0, 0, 0, 0);
    optionColumn->setSpacing(10);
    optionColumn->addWidget(m_connectAnyway, 0, Qt::AlignHCenter);
    optionColumn->addWidget(explanation, 0, Qt::AlignHCenter);
    optionColumn->addWidget(m_problem, 0, Qt::AlignHCenter);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addStretch(1);
    for (QWidget* part : {static_cast<QWidget*>(m_symbol), static_cast<QWidget*>(m_title),
                          static_cast<QWidget*>(m_message), m_progress, static_cast<QWidget*>(m_tryAgain),
                          m_photoImport})
        column->addWidget(part, 0, Qt::AlignHCenter);
    column->addStretch(1);

    connect(&m_model, &DeviceModel::changed, this, &ConnectionPanel::refresh);
    refresh();
}

void ConnectionPanel::refresh()
{
    const PanelContent panel = panelFor(m_model.phase(), m_model.blockedViaCameraDaemon());
    const bool progress = panel.kind == PanelContent::Kind::progress;

    showSymbol(panel.symbol);
    m_symbol->setVisible(!progress && !panel.symbol.isEmpty());
    setWrappedText(m_title, progress ? QString() : panel.title, titleWidth);
    m_title->setVisible(!progress && !panel.title.isEmpty());
    setWrappedText(m_message, panel.message, textWidth);
    m_message->setVisible(!progress && !panel.message.isEmpty());
    setWrappedText(m_progressLabel, progress ? panel.title : QString(), textWidth);
    m_progress->setVisible(progress);

    m_tryAgain->setVisible(panel.action == PanelContent::Action::tryAgain);
    m_photoImport->setVisible(panel.action == PanelContent::Action::photoImportOption);
    const std::optional<QString>& problem = m_model.photoImportProblem();
    setWrappedText(m_problem, problem.value_or(QString()), textWidth);
    m_problem->setVisible(problem.has_value());
}

void ConnectionPanel::showSymbol(const QString& symbol)
{
    if (symbol == m_shownSymbol)
        return;
    m_shownSymbol = symbol;
    m_symbol->setPixmap(symbolPixmap(symbol, symbolSize, devicePixelRatioF(), secondaryTextColor(palette())));
}

} // namespace KAVRO
