#pragma once

// Help > Guide: a short offline page on how the program is used, in the
// language of the window.

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace bw {

// The guide's HTML in a language ("en", "zh"); English for any other.
QString guide_html(const QString &language);

class GuideDialog : public QDialog {
public:
    explicit GuideDialog(QWidget *parent);
    QTextBrowser *browser() const { return m_browser; }

private:
    QTextBrowser *m_browser = nullptr;
};

}  // namespace bw
