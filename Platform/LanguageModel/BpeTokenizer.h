#pragma once

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <optional>
#include <vector>

// Byte-level BPE as tokenizer.json describes it (the GPT-2 / Qwen2 family): NFC
// normalisation, the pre-tokenizer's split pattern, byte-to-character mapping, ranked
// merges and added tokens. encode() never turns text into added (special) tokens, so
// "<|im_end|>" typed by a user stays plain text; callers insert special ids themselves.
class BpeTokenizer
{
public:
    // No vocabulary of this family comes near it; ids are table indexes, so an id from the
    // file is checked before anything is sized by it.
    static constexpr int maxVocabularySize = 1 << 20;

    // Throws LanguageModelError with a precise message on a file it cannot use, and on an
    // id at or above vocabularySize (the model's).
    static BpeTokenizer fromJson(const QByteArray &json, int vocabularySize = maxVocabularySize);

    std::vector<int> encode(const QString &text) const;
    QString decode(const std::vector<int> &ids) const;

    // The id of an added token or vocabulary entry written as its text ("<|im_end|>").
    std::optional<int> tokenId(const QString &token) const;
    bool isAddedToken(int id) const { return m_added.contains(id); }
    int vocabularySize() const { return int(m_idToBytes.size()); }

    // The printable character that byte-level vocabularies spell the byte b with.
    static QChar byteCharacter(unsigned char b);

private:
    void encodeWord(const QByteArray &utf8, std::vector<int> &out) const;

    QRegularExpression m_split;
    bool m_nfc = false;
    QHash<QString, int> m_vocab;       // byte-level text -> id
    QHash<QString, int> m_mergeRanks;  // "left right" -> rank
    QHash<int, QString> m_added;       // id -> content
    QHash<QString, int> m_addedByText; // content -> id
    std::vector<QByteArray> m_idToBytes;
};
