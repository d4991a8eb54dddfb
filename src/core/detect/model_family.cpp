/*
 * Turns what is known about a detection model's classes into a ClassMapping: a name and a label
 * for each class, plus confidence floors by label. parse_names reads names written as a Python
 * list or dict, and read_sidecar reads the optional JSON file beside the model; both return
 * nullopt when they have nothing to give. class_mapping then settles the names, compares them with
 * the COCO list, and only after that labels the classes, because labelling depends on that
 * comparison. Malformed names text yields nullopt, while a bad labels file or a model that cannot
 * be mapped raises DetectorError with a message for the user.
 */
#include "core/detect/model_family.h"

#include "core/verdict/categories.h"
#include "core/detect/detector.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace bw {

namespace {

// A small reader for the Python literals the exporters write.
class NamesParser {
public:
    // Keeps a reference, not a copy, so the text must outlive the parser; parse_names uses the
    // parser within one expression.
    explicit NamesParser(const QString &text) : m_text(text) {}

    std::optional<QStringList> parse()
    {
        skip();
        std::optional<QStringList> out;
        // Anything but a list or dict leaves `out` empty and so fails below.
        if (peek() == u'[')
            out = list();
        else if (peek() == u'{')
            out = dict();
        skip();
        // The whole text must be used up: "['a'] x" is refused rather than read as one name.
        if (!out || m_pos != m_text.size())
            return std::nullopt;
        return out;
    }

private:
    const QString &m_text;
    qsizetype m_pos = 0;

    // Past the end this gives a null QChar, which equals none of the tokens, so callers can test
    // for a token without a bounds check.
    QChar peek() const { return m_pos < m_text.size() ? m_text[m_pos] : QChar(); }
    void skip()
    {
        while (m_pos < m_text.size() && m_text[m_pos].isSpace())
            ++m_pos;
    }
    // Skips space before the token, not after it. On a mismatch only that space is consumed, so
    // the caller can try another token at the same place.
    bool eat(char16_t c)
    {
        skip();
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }

    // Reads one quoted text; it ends at the same kind of quote that opened it, so "it's" in double
    // quotes needs no escape.
    std::optional<QString> string()
    {
        skip();
        const QChar q = peek();
        if (q != u'\'' && q != u'"')
            return std::nullopt;
        ++m_pos;
        QString s;
        while (m_pos < m_text.size() && m_text[m_pos] != q) {
            // The backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the text.
            if (m_text[m_pos] == u'\\' && m_pos + 1 < m_text.size())
                ++m_pos;
            s += m_text[m_pos++];
        }
        // The text ended before the closing quote.
        if (m_pos >= m_text.size())
            return std::nullopt;
        ++m_pos;
        return s;
    }

    std::optional<QStringList> list()
    {
        eat(u'[');
        QStringList names;
        if (eat(u']'))
            return names;
        do {
            const std::optional<QString> s = string();
            if (!s)
                return std::nullopt;
            names << *s;
        } while (eat(u','));
        if (!eat(u']'))
            return std::nullopt;
        return names;
    }

    std::optional<QStringList> dict()
    {
        eat(u'{');
        // Sorted by index, so entries may come in any order and lastKey() gives the highest class;
        // a repeated index keeps the later name.
        QMap<int, QString> by_index;
        if (!eat(u'}')) {
            do {
                skip();
                if (peek() == u'}')  // trailing comma
                    break;
                const qsizetype start = m_pos;
                // Keys are numbers, sometimes quoted.
                const bool quoted = peek() == u'\'' || peek() == u'"';
                QString key;
                if (quoted) {
                    const std::optional<QString> s = string();
                    if (!s)
                        return std::nullopt;
                    key = *s;
                } else {
                    while (m_pos < m_text.size() && m_text[m_pos].isDigit())
                        ++m_pos;
                    key = m_text.mid(start, m_pos - start);
                }
                bool ok = false;
                const int index = key.trimmed().toInt(&ok);
                // An unquoted key that is not a number arrives here empty and fails toInt. The
                // upper bound matters because the list below is filled up to the highest index:
                // one stray huge key would otherwise allocate that many names.
                if (!ok || index < 0 || index > 100000 || !eat(u':'))
                    return std::nullopt;
                const std::optional<QString> s = string();
                if (!s)
                    return std::nullopt;
                by_index.insert(index, *s);
            } while (eat(u','));
            if (!eat(u'}'))
                return std::nullopt;
        }
        QStringList names;
        if (!by_index.isEmpty()) {
            // Gaps become empty names so that position still equals class index: {0: 'a', 2: 'c'}
            // gives "a", "", "c".
            for (int k = 0; k <= by_index.lastKey(); ++k)
                names << by_index.value(k);
        }
        return names;
    }
};

}  // namespace

std::optional<QStringList> parse_names(const QString &text)
{
    return NamesParser(text).parse();
}

// The 80 COCO class names. Position is the class index, which coco_label's ranges rely on, and
// class_mapping recognises a COCO model by exact equality with this list, so neither order nor
// spelling may change.
const QStringList &coco_names()
{
    static const QStringList names = {
        "person",        "bicycle",      "car",          "motorcycle", "airplane",   "bus",        "train",
        "truck",         "boat",         "traffic light", "fire hydrant", "stop sign", "parking meter", "bench",
        "bird",          "cat",          "dog",          "horse",      "sheep",      "cow",        "elephant",
        "bear",          "zebra",        "giraffe",      "backpack",   "umbrella",   "handbag",    "tie",
        "suitcase",      "frisbee",      "skis",         "snowboard",  "sports ball", "kite",      "baseball bat",
        "baseball glove", "skateboard",  "surfboard",    "tennis racket", "bottle",  "wine glass", "cup",
        "fork",          "knife",        "spoon",        "bowl",       "banana",     "apple",      "sandwich",
        "orange",        "broccoli",     "carrot",       "hot dog",    "pizza",      "donut",      "cake",
        "chair",         "couch",        "potted plant", "bed",        "dining table", "toilet",   "tv",
        "laptop",        "mouse",        "remote",       "keyboard",   "cell phone", "microwave",  "oven",
        "toaster",       "sink",         "refrigerator", "book",       "clock",      "vase",       "scissors",
        "teddy bear",    "hair drier",   "toothbrush"};
    return names;
}

QString sidecar_path(const QString &model_path)
{
    // The error messages of name_classes and label_classes spell out the same suffix; change them
    // together.
    return model_path + QStringLiteral(".labels.json");
}

namespace {

DetectorError sidecar_error(const QString &file, const QString &what)
{
    return DetectorError(QStringLiteral("%1: %2").arg(file, what));
}

QStringList sidecar_names(const QJsonArray &array, const QString &file)
{
    QStringList names;
    for (const QJsonValue &v : array) {
        if (!v.isString())
            throw sidecar_error(file, QStringLiteral("class names must be texts"));
        names << v.toString();
    }
    return names;
}

QHash<QString, QString> sidecar_labels(const QJsonObject &object, const QString &file)
{
    QHash<QString, QString> labels;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString label = it.value().toString();
        // "ignore" is accepted beside the real labels, so a user can name a class and leave it out
        // on purpose.
        if (label != QLatin1String("ignore") && label_index(label) == NO_LABEL)
            throw sidecar_error(file, QStringLiteral("\"%1\" maps to \"%2\"; use animal, person, vehicle or ignore")
                                          .arg(it.key(), it.value().toVariant().toString()));
        labels.insert(it.key(), label);
    }
    return labels;
}

QHash<QString, double> sidecar_floors(const QJsonObject &object, const QString &file)
{
    QHash<QString, double> floors;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A value that is not a number becomes -1 and fails the range test; the test is negated so
        // that NaN would fail as well.
        const double v = it.value().toDouble(-1.0);
        if (label_index(it.key()) == NO_LABEL || !(v >= 0.0 && v <= 1.0))
            throw sidecar_error(file, QStringLiteral("floor \"%1\" must be a label with a number from 0 to 1").arg(it.key()));
        floors.insert(it.key(), v);
    }
    return floors;
}

}  // namespace

// A missing file is normal and gives nullopt, but one that exists and cannot be used throws, so a
// user's typing error is reported instead of being passed over.
std::optional<Sidecar> read_sidecar(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    const QString name = QFileInfo(path).fileName();
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4 * 1024 * 1024)
        throw sidecar_error(name, QStringLiteral("cannot be read"));
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError)
        throw sidecar_error(name, QStringLiteral("not valid JSON (%1)").arg(err.errorString()));

    Sidecar out;
    // Short form: a bare array holds class names in index order.
    if (doc.isArray()) {
        out.names = sidecar_names(doc.array(), name);
        return out;
    }
    if (!doc.isObject())
        throw sidecar_error(name, QStringLiteral("must hold a list of names or an object"));
    const QJsonObject root = doc.object();
    // The types are checked, not just the keys, so a flat map may contain a class that is itself
    // called "labels": {"labels": "animal"} is still read as class to label.
    const bool structured = root.value(QLatin1String("names")).isArray() || root.value(QLatin1String("labels")).isObject()
                            || root.value(QLatin1String("floors")).isObject();
    if (!structured) {
        out.labels = sidecar_labels(root, name);
        return out;
    }
    // Without this key `names` stays unset, which lets name_classes go on to the COCO names; an
    // empty list would count as given.
    if (root.contains(QLatin1String("names")))
        out.names = sidecar_names(root.value(QLatin1String("names")).toArray(), name);
    out.labels = sidecar_labels(root.value(QLatin1String("labels")).toObject(), name);
    out.floors = sidecar_floors(root.value(QLatin1String("floors")).toObject(), name);
    return out;
}

// `label` must be a valid index into DET_LABELS; NO_LABEL has no text, so callers test for it
// first.
const QString &label_text(int label)
{
    return DET_LABELS.at(label);
}

// Exact, case-sensitive match; label_classes trims and lowercases class names before asking.
int label_index(const QString &text)
{
    const qsizetype i = DET_LABELS.indexOf(text);
    return i < 0 ? NO_LABEL : int(i);
}

// Ranges in coco_names(): 1 to 8 run from bicycle to boat, 14 to 23 from bird to giraffe. Index 9,
// traffic light, gets no label.
int coco_label(int cls)
{
    if (cls == 0)
        return label_index(CAT_PERSON);
    if (cls >= 1 && cls <= 8)
        return label_index(CAT_VEHICLE);
    if (cls >= 14 && cls <= 23)
        return label_index(CAT_ANIMAL);
    return NO_LABEL;
}

namespace {

// The class names from the model, else its labels file, else COCO's by the
// class count; with where they came from.
void name_classes(ClassMapping &m, int classes, const std::optional<QStringList> &meta_names,
                  const std::optional<Sidecar> &sidecar, const QString &model_file)
{
    std::optional<QStringList> names = meta_names;
    m.source = QStringLiteral("model");
    if (!names && sidecar && sidecar->names) {
        names = sidecar->names;
        m.source = QStringLiteral("labels file");
    }
    // Only the count is known here, so any nameless model with 80 outputs is taken for COCO.
    if (!names && classes == int(coco_names().size())) {
        names = coco_names();
        m.source = QStringLiteral("COCO");
    }
    if (!names) {
        throw DetectorError(QStringLiteral("%1 has %2 classes and no class names; put their names in %3")
                                .arg(model_file)
                                .arg(classes)
                                .arg(model_file + QStringLiteral(".labels.json")));
    }
    // A mismatch would shift names onto the wrong classes, so it is refused whatever the source.
    if (names->size() != classes) {
        throw DetectorError(QStringLiteral("%1 has %2 classes but %3 class names")
                                .arg(model_file)
                                .arg(classes)
                                .arg(names->size()));
    }
    m.names = *names;
}

// Needs m.names and m.coco set. For each class the labels file wins, then the COCO ranges, then
// the class's own name: "teddy bear" mapped to animal in the file labels class 77, which
// coco_label leaves out, and " Person" in a model with other names becomes person.
void label_classes(ClassMapping &m, const std::optional<Sidecar> &sidecar, const QString &model_file)
{
    const int classes = int(m.names.size());
    m.label_of_class.assign(size_t(classes), NO_LABEL);
    bool any = false;
    for (int c = 0; c < classes; ++c) {
        const QString &name = m.names[c];
        int label = NO_LABEL;
        if (sidecar && sidecar->labels.contains(name))
            label = label_index(sidecar->labels.value(name));
        else if (m.coco)
            label = coco_label(c);
        else
            label = label_index(name.trimmed().toLower());
        m.label_of_class[size_t(c)] = label;
        any = any || label != NO_LABEL;
    }
    // A model without a single labelled class could never report anything, so it is refused,
    // quoting at most eight names to show what to map.
    if (!any) {
        QStringList shown = m.names.mid(0, 8);
        if (m.names.size() > 8)
            shown << QStringLiteral("...");
        throw DetectorError(QStringLiteral("none of the classes of %1 (%2) maps to animal, person or vehicle; map "
                                           "them in %3")
                                .arg(model_file, shown.join(QStringLiteral(", ")),
                                     model_file + QStringLiteral(".labels.json")));
    }
}

}  // namespace

ClassMapping class_mapping(int classes, const std::optional<QStringList> &meta_names,
                           const std::optional<Sidecar> &sidecar, const QString &model_file)
{
    ClassMapping m;
    name_classes(m, classes, meta_names, sidecar, model_file);
    // Compares the names themselves, so a model that carries the COCO list in its own metadata is
    // treated like one that got it by class count.
    m.coco = m.names == coco_names();
    if (m.coco) {
        m.source = QStringLiteral("COCO");
        for (const QString &label : DET_LABELS)
            m.floors.insert(label, class_sure_min(label));
    }
    label_classes(m, sidecar, model_file);
    // After the COCO defaults, so that a floor from the file replaces the default of that label
    // and the others stay.
    if (sidecar) {
        for (auto it = sidecar->floors.begin(); it != sidecar->floors.end(); ++it)
            m.floors.insert(it.key(), it.value());
    }
    return m;
}

}  // namespace bw
