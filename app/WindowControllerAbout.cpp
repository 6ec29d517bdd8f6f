/*
 * Builds the About window as a separate top-level window that Qt deletes once closed. One vertical
 * layout stacks, centred, the name in a larger bold font, the version from the build's
 * ZUV_APP_VERSION, a short summary and a Close button. windowDidLoad then gives the window a dark
 * grey, partly transparent background with white text.
 */
#include "app/WindowControllerAbout.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

WindowControllerAbout::WindowControllerAbout(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("AboutWindow"));
    setWindowTitle(tr("About Zuvarin"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(8);

    auto* name = new QLabel(QStringLiteral("Zuvarin"), this);
    QFont nameFont = name->font();
    // Eight points above the inherited size: a 10-point default becomes 18 points.
    nameFont.setPointSize(nameFont.pointSize() + 8);
    nameFont.setBold(true);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignHCenter);
    layout->addWidget(name);

    auto* version = new QLabel(tr("Version %1").arg(QStringLiteral(ZUV_APP_VERSION)), this);
    version->setAlignment(Qt::AlignHCenter);
    layout->addWidget(version);

    auto* summary = new QLabel(tr("Keeps a local collection of DICOM studies and serves it over HTTP\n"
                                  "to a browser viewer on this machine or the local network."),
                               this);
    summary->setAlignment(Qt::AlignHCenter);
    layout->addWidget(summary);

    auto* close = new QPushButton(tr("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(close, 0, Qt::AlignHCenter);

    windowDidLoad();
}

void WindowControllerAbout::windowDidLoad() {
    // Dark grey, slightly see-through where the window system supports it.
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgbF(0.3f, 0.3f, 0.3f, 0.8f));
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
    // A plain QWidget does not paint its Window role unless it fills itself, so without this the
    // grey set above would not show.
    setAutoFillBackground(true);
}
