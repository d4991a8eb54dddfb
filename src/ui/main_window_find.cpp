// The window's ways of finding photos: the filter bar over the grid, and
// opening a photo outside (default viewer, file manager).

#include "core/base/i18n.h"
#include "ui/dialogs.h"
#include "ui/filter_bar.h"
#include "ui/image_review.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "platform/platform.h"

#include <QDir>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace bw {

namespace {

QString hint_title()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

}  // namespace

void MainWindow::add_filter_bar(QWidget *pane)
{
    m_filter_bar = new FilterBar(pane);
    // On a narrow window the bar scrolls sideways rather than widening it past
    // what a 1280 x 720 screen at 150 % holds.
    auto *scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(m_filter_bar);
    // The pane's own colour shows through, as under the other rows.
    scroll->viewport()->setAutoFillBackground(false);
    m_filter_bar->setAutoFillBackground(false);
    scroll->setFixedHeight(m_filter_bar->sizeHint().height());
    m_right_layout->addWidget(scroll);
    connect(m_filter_bar, &FilterBar::sig_changed, this, &MainWindow::apply_photo_filter);
    connect(m_filter_bar, &FilterBar::sig_choices_wanted, this, [this] { fill_filter_choices(); });
    // Grouping bursts has read every photo's metadata by then: the lists cost nothing.
    connect(&m_session, &SortSession::sig_filing_changed, this, [this] { fill_filter_choices(); });
}

void MainWindow::apply_photo_filter()
{
    const PhotoFilter f = m_filter_bar->filter();
    if (!f.active()) {
        m_grid->set_narrowing({});
        return;
    }
    m_grid->set_narrowing([this, f](const QString &path) {
        const PhotoRecord *r = m_session.photos().find(path);
        if (!r || !f.passes_conf(r->max_conf))
            return false;
        return !f.meta_active() || f.passes_meta(metadata_of(*r));
    });
}

void MainWindow::fill_filter_choices()
{
    QSet<QString> cameras;
    QDate first, last;
    for (const PhotoRecord &r : m_session.photos().records()) {
        const PhotoMetadata &m = metadata_of(r);
        const QString camera = m.camera();
        if (!camera.isEmpty())
            cameras.insert(camera);
        if (!m.has_time())
            continue;
        const QDate day = m.taken.date();
        first = first.isValid() ? std::min(first, day) : day;
        last = last.isValid() ? std::max(last, day) : day;
    }
    QStringList names(cameras.begin(), cameras.end());
    names.sort(Qt::CaseInsensitive);
    m_filter_bar->set_choices(names, first, last);
}

void MainWindow::open_external(const QString &path)
{
    if (m_open_external && !m_open_external(path))
        Dialogs::warning(this, hint_title(),
                         bw::tr(QStringLiteral("open_file_failed"), QDir::toNativeSeparators(path)));
}

void MainWindow::show_in_folder(const QString &path)
{
    if (m_show_in_folder && !m_show_in_folder(path))
        Dialogs::warning(this, hint_title(),
                         bw::tr(QStringLiteral("show_file_failed"), QDir::toNativeSeparators(path)));
}

}  // namespace bw
