#include "ui/guide_dialog.h"

#include "core/base/i18n.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace bw {

QString guide_html(const QString &language)
{
    QFile page(language == LANG_ZH ? QStringLiteral(":/guide/guide_zh.html") : QStringLiteral(":/guide/guide_en.html"));
    return page.open(QIODevice::ReadOnly) ? QString::fromUtf8(page.readAll()) : QString();
}

GuideDialog::GuideDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(bw::tr(QStringLiteral("guide_title")));
    auto *layout = new QVBoxLayout(this);
    m_browser = new QTextBrowser(this);
    // Offline: the page has no links out, and none would be followed.
    m_browser->setOpenLinks(false);
    // A page of its own colours: the window's dark theme gives text a light
    // colour that a white page would swallow.
    m_browser->setStyleSheet(QStringLiteral("QTextBrowser { background: #ffffff; color: #1f2328; }"));
    m_browser->setHtml(guide_html(get_language()));
    layout->addWidget(m_browser);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Fits a 1280 x 720 screen with the taskbar.
    resize(720, 600);
}

}  // namespace bw
