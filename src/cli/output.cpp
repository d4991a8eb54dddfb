/*
 * Turns text into what the command-line tool writes to its two streams. Names and messages pass
 * through two escaping steps before the line printers write them, so text from a file name cannot
 * act on the terminal. The progress bar works beside this: it keeps the width it last drew and the
 * time it drew it, so it can overwrite, wipe or skip a redraw. The ordered printer buffers
 * completion flags rather than lines, and formats a photo's row only when its turn comes.
 */
#include "cli/output.h"

#include "cli/terminal.h"
#include "core/base/text_formats.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bw::cli {

namespace {

// Name bytes that are not UTF-8 (see platform::native_path) as \xHH.
QString escape_name_bytes(const QString &text)
{
    if (!platform::has_escaped_bytes(text))
        return text;
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // A lone low surrogate U+DC80 to U+DCFF carries one raw byte, 0x80 to 0xFF, so U+DCE9
        // prints as \xe9. After a high surrogate the same code unit is half of a real character
        // and must stay, or the pair would be torn apart.
        if (u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && text[i - 1].isHighSurrogate()))
            out += QStringLiteral("\\x%1").arg(int(u - 0xDC00), 2, 16, QLatin1Char('0'));
        else
            out += text[i];
    }
    return out;
}

}  // namespace

QString printable(const QString &text)
{
    const QString named = escape_name_bytes(text);
    QString out;
    out.reserve(named.size());
    for (const QChar c : named) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void out_line(const QString &text)
{
    // The line's own break is added after escaping; added before, it would come out as \x0a.
    std::fputs((printable(text) + QLatin1Char('\n')).toUtf8().constData(), stdout);
}

void err_line(const QString &text)
{
    std::fflush(stdout);
    std::fputs((printable(text) + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

void out_text(const QString &text)
{
    // The split has to come first, because out_line turns any line break left in its text into
    // \x0a.
    for (const QString &line : text.split(QLatin1Char('\n')))
        out_line(line);
}

void err_text(const QString &text)
{
    for (const QString &line : text.split(QLatin1Char('\n')))
        err_line(line);
}

QString csv_field(const QString &text)
{
    return QString::fromUtf8(bw::csv_field(escape_name_bytes(text)));
}

QString duration_text(double seconds)
{
    // Negative times count as zero and fractions are cut off: 75.9 gives "1:15". Minutes do not
    // roll over into hours, so 3725 gives "62:05".
    const qint64 whole = qint64(std::max(0.0, seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString progress_text(const QString &verb, int done, int total, qint64 elapsed_ms)
{
    const int width = 30;
    // Multiplied in 64 bits so that a large count cannot overflow; 12 of 63 fills 12 * 30 / 63 = 5
    // cells. The cap on `done` keeps the count of dots from going negative, and a total of zero
    // shows a full bar.
    const int filled = total > 0 ? int(qint64(std::min(done, total)) * width / total) : width;
    // At least 10 ms, so that the first draw does not divide by zero.
    const double seconds = std::max<qint64>(10, elapsed_ms) / 1000.0;
    const double speed = done / seconds;
    QString text = QStringLiteral("%1 [%2%3] %4/%5  %6 photos/s")
                       .arg(verb, QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                       .arg(done)
                       .arg(total)
                       .arg(speed, 0, 'f', 1);
    // The added 0.5 rounds to the nearest second, as duration_text cuts off: 51 photos left at 4.1
    // a second is 12.4 s, shown as 0:12.
    if (done > 0 && done < total)
        text += QStringLiteral(", %1 left").arg(duration_text((total - done) / speed + 0.5));
    return text;
}

ProgressBar::ProgressBar(const QString &verb) : m_verb(verb), m_enabled(stderr_is_terminal())
{
    m_clock.start();
}

void ProgressBar::update(int done, int total)
{
    if (!m_enabled)
        return;
    // At most one redraw per 100 ms. The final count is drawn regardless, as is the first draw
    // after construction or clear(), when m_last_draw is -1.
    if (done < total && m_last_draw >= 0 && m_clock.elapsed() - m_last_draw < 100)
        return;
    m_last_draw = m_clock.elapsed();
    QString line = QLatin1Char('\r') + progress_text(m_verb, done, total, m_last_draw);
    // A shorter line than the last must not leave the tail of that one behind.
    const int shown = int(line.size());
    if (shown < m_drawn)
        line += QString(m_drawn - shown, QLatin1Char(' '));
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
    m_drawn = std::max(shown, m_drawn);
}

void ProgressBar::clear()
{
    if (m_drawn == 0)
        return;
    std::fputs(("\r" + std::string(size_t(m_drawn), ' ') + "\r").c_str(), stderr);
    m_drawn = 0;
    m_last_draw = -1;
}

void ProgressBar::finish()
{
    if (m_drawn > 0)
        std::fputs("\n", stderr);
    m_drawn = 0;
}

OrderedPrinter::OrderedPrinter(const QList<PhotoRecord> &records, bool enabled)
    : m_records(records), m_enabled(enabled), m_done(records.size(), false)
{
    // The index and the flags are built once from the list as it is now, so the records must keep
    // their number and order while this object lives.
    for (qsizetype i = 0; i < records.size(); ++i)
        m_index.insert(records[i].path, i);
}

void OrderedPrinter::done(const QString &path)
{
    // A path not in the index would yield 0 and mark the first photo done, so callers must pass
    // listed paths only.
    m_done[m_index.value(path)] = true;
    print(false);
}

void OrderedPrinter::print(bool all)
{
    const qsizetype before = m_printed;
    // Stops at the first photo not done yet: if photo 2 finishes before 0 and 1, nothing prints
    // until both are in, then all three go out. With `all` set, the flags are ignored and the rest
    // is walked to the end; records without a category are passed over silently.
    for (; m_printed < m_records.size() && (all || m_done[m_printed]); ++m_printed) {
        const PhotoRecord &r = m_records[m_printed];
        if (m_enabled && r.category)
            out_line(QStringLiteral("%1,%2,%3")
                         .arg(csv_field(r.path), *r.category, QString::number(r.max_conf.value_or(0.0), 'f', 3)));
    }
    // A pipe would hold the lines back until the end: a reader downstream
    // gets each photo as it is done.
    if (m_enabled && m_printed > before)
        std::fflush(stdout);
}

}  // namespace bw::cli
