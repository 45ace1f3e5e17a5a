#include "BpeTokenizer.h"

#include "LanguageModelError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <climits>

using ErrorCode = LanguageModelError::Code;

namespace {

// GPT-2's reversible map of the 256 byte values onto printable characters.
const std::array<char16_t, 256> &byteToChar()
{
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[b] = printable ? char16_t(b) : char16_t(next++);
        }
        return t;
    }();
    return table;
}

QHash<char16_t, char> charToByte()
{
    QHash<char16_t, char> map;
    const auto &table = byteToChar();
    for (int b = 0; b < 256; ++b)
        map.insert(table[b], char(b));
    return map;
}

const char *const gpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Finds the split pattern of the pre-tokenizer (alone or inside a Sequence).
std::optional<QString> splitPattern(const QJsonObject &pre)
{
    const QString type = pre.value(QStringLiteral("type")).toString();
    if (type == QStringLiteral("Split"))
        return pre.value(QStringLiteral("pattern")).toObject().value(QStringLiteral("Regex")).toString();
    if (type == QStringLiteral("ByteLevel") && pre.value(QStringLiteral("use_regex")).toBool(true))
        return QString::fromLatin1(gpt2Pattern);
    if (type == QStringLiteral("Sequence")) {
        for (const auto &item : pre.value(QStringLiteral("pretokenizers")).toArray()) {
            if (auto p = splitPattern(item.toObject()))
                return p;
        }
    }
    return std::nullopt;
}

bool mentionsNfc(const QJsonObject &normalizer)
{
    if (normalizer.value(QStringLiteral("type")).toString() == QStringLiteral("NFC"))
        return true;
    for (const auto &item : normalizer.value(QStringLiteral("normalizers")).toArray()) {
        if (mentionsNfc(item.toObject()))
            return true;
    }
    return false;
}

} // namespace

QChar BpeTokenizer::byteCharacter(unsigned char b)
{
    return QChar(byteToChar()[b]);
}

BpeTokenizer BpeTokenizer::fromJson(const QByteArray &json, int vocabularySize)
{
    const int limit = std::clamp(vocabularySize, 1, maxVocabularySize);
    QJsonParseError parseError;
    const QJsonObject root = QJsonDocument::fromJson(json, &parseError).object();
    if (parseError.error != QJsonParseError::NoError)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("tokenizer.json is not valid JSON: %1").arg(parseError.errorString()));
    const QJsonObject model = root.value(QStringLiteral("model")).toObject();
    if (model.value(QStringLiteral("type")).toString() != QStringLiteral("BPE"))
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("tokenizer.json does not describe a BPE tokenizer."));

    BpeTokenizer t;
    t.m_nfc = mentionsNfc(root.value(QStringLiteral("normalizer")).toObject());
    const QString pattern =
        splitPattern(root.value(QStringLiteral("pre_tokenizer")).toObject()).value_or(QString::fromLatin1(gpt2Pattern));
    t.m_split = QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
    if (!t.m_split.isValid())
        throw LanguageModelError(
            ErrorCode::modelInvalid,
            QStringLiteral("The tokenizer's split pattern is not usable: %1").arg(t.m_split.errorString()));

    const auto charMap = charToByte();
    const QJsonObject vocab = model.value(QStringLiteral("vocab")).toObject();
    if (vocab.isEmpty())
        throw LanguageModelError(ErrorCode::modelInvalid, QStringLiteral("tokenizer.json has an empty vocabulary."));
    auto setBytes = [&t, limit](int id, QByteArray bytes) {
        if (id >= limit)
            throw LanguageModelError(
                ErrorCode::modelInvalid,
                QStringLiteral("tokenizer.json gives a token the id %1, beyond the model's vocabulary of %2 tokens.")
                    .arg(id)
                    .arg(limit));
        if (id >= int(t.m_idToBytes.size()))
            t.m_idToBytes.resize(id + 1);
        t.m_idToBytes[id] = std::move(bytes);
    };
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        const int id = it.value().toInt(-1);
        if (id < 0)
            throw LanguageModelError(ErrorCode::modelInvalid,
                                     QStringLiteral("tokenizer.json has a vocabulary entry without an id."));
        t.m_vocab.insert(it.key(), id);
        QByteArray bytes;
        for (QChar c : it.key()) {
            const auto b = charMap.constFind(c.unicode());
            if (b == charMap.constEnd()) {
                bytes = it.key().toUtf8(); // not byte-level text; keep it as written
                break;
            }
            bytes.append(*b);
        }
        setBytes(id, bytes);
    }

    const QJsonArray merges = model.value(QStringLiteral("merges")).toArray();
    for (int rank = 0; rank < merges.size(); ++rank) {
        const QJsonValue m = merges.at(rank);
        QString key;
        if (m.isString()) {
            key = m.toString();
        } else {
            const QJsonArray pair = m.toArray();
            if (pair.size() == 2)
                key = pair.at(0).toString() + u' ' + pair.at(1).toString();
        }
        if (key.count(u' ') != 1)
            throw LanguageModelError(ErrorCode::modelInvalid,
                                     QStringLiteral("tokenizer.json has a malformed merge at position %1.").arg(rank));
        t.m_mergeRanks.insert(key, rank);
    }

    for (const auto &value : root.value(QStringLiteral("added_tokens")).toArray()) {
        const QJsonObject added = value.toObject();
        const int id = added.value(QStringLiteral("id")).toInt(-1);
        const QString content = added.value(QStringLiteral("content")).toString();
        if (id < 0 || content.isEmpty())
            throw LanguageModelError(ErrorCode::modelInvalid,
                                     QStringLiteral("tokenizer.json has a malformed added token."));
        t.m_added.insert(id, content);
        t.m_addedByText.insert(content, id);
        setBytes(id, content.toUtf8());
    }
    return t;
}

std::optional<int> BpeTokenizer::tokenId(const QString &token) const
{
    if (auto it = m_addedByText.constFind(token); it != m_addedByText.constEnd())
        return *it;
    if (auto it = m_vocab.constFind(token); it != m_vocab.constEnd())
        return *it;
    return std::nullopt;
}

std::vector<int> BpeTokenizer::encode(const QString &input) const
{
    const QString text = m_nfc ? input.normalized(QString::NormalizationForm_C) : input;
    std::vector<int> ids;
    qsizetype last = 0;
    // "Isolated" split: both the matches and the text between them are pieces.
    auto it = m_split.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        if (match.capturedLength() == 0)
            continue;
        if (match.capturedStart() > last)
            encodeWord(text.mid(last, match.capturedStart() - last).toUtf8(), ids);
        encodeWord(match.captured().toUtf8(), ids);
        last = match.capturedEnd();
    }
    if (last < text.size())
        encodeWord(text.mid(last).toUtf8(), ids);
    return ids;
}

void BpeTokenizer::encodeWord(const QByteArray &utf8, std::vector<int> &out) const
{
    const auto &table = byteToChar();
    std::vector<QString> symbols;
    symbols.reserve(utf8.size());
    for (char b : utf8)
        symbols.emplace_back(QChar(table[uchar(b)]));

    // Merge the lowest-ranked adjacent pair until no ranked pair is left.
    while (symbols.size() > 1) {
        int bestRank = INT_MAX;
        size_t bestAt = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = m_mergeRanks.constFind(symbols[i] + u' ' + symbols[i + 1]);
            if (rank != m_mergeRanks.constEnd() && *rank < bestRank) {
                bestRank = *rank;
                bestAt = i;
            }
        }
        if (bestRank == INT_MAX)
            break;
        const QString left = symbols[bestAt], right = symbols[bestAt + 1];
        std::vector<QString> merged;
        merged.reserve(symbols.size());
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }

    for (const QString &symbol : symbols) {
        if (auto id = m_vocab.constFind(symbol); id != m_vocab.constEnd()) {
            out.push_back(*id);
            continue;
        }
        // A byte-level vocabulary holds every single byte; a smaller one loses the symbol.
        for (QChar c : symbol) {
            if (auto id = m_vocab.constFind(QString(c)); id != m_vocab.constEnd())
                out.push_back(*id);
        }
    }
}

QString BpeTokenizer::decode(const std::vector<int> &ids) const
{
    QByteArray bytes;
    for (int id : ids) {
        if (id >= 0 && id < int(m_idToBytes.size()))
            bytes.append(m_idToBytes[id]);
    }
    // QString::fromUtf8 drops a byte order mark at the start; a token may be one.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return utf8.decode(bytes);
}
