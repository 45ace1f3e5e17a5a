#pragma once

#include <QString>

#include <array>
#include <optional>

// The choice enumerations. Raw values are exact labels shown in menus; a raw value
// parses back only by exact, case-sensitive match. Cases are listed in menu order.

enum class TranscriptionEngine { appleSpeechPro, parakeetV3, parakeetVad };
enum class AudioSource { microphone, systemAudio, both };
enum class TranscriptionLanguage { german, english, automatic };

template <typename E>
struct EnumTraits;

template <>
struct EnumTraits<TranscriptionEngine>
{
    static constexpr std::array allCases{TranscriptionEngine::appleSpeechPro, TranscriptionEngine::parakeetV3,
                                         TranscriptionEngine::parakeetVad};
    static constexpr std::array rawValues{"Apple Speech Pro", "Parakeet v3", "Parakeet + VAD"};
};

template <>
struct EnumTraits<AudioSource>
{
    static constexpr std::array allCases{AudioSource::microphone, AudioSource::systemAudio, AudioSource::both};
    static constexpr std::array rawValues{"Mic Only", "System Audio Only", "Mic + System"};
};

template <>
struct EnumTraits<TranscriptionLanguage>
{
    static constexpr std::array allCases{TranscriptionLanguage::german, TranscriptionLanguage::english,
                                         TranscriptionLanguage::automatic};
    static constexpr std::array rawValues{"German", "English", "Automatic"};
};

template <typename E>
QString rawValue(E value)
{
    return QString::fromUtf8(EnumTraits<E>::rawValues[static_cast<std::size_t>(value)]);
}

template <typename E>
std::optional<E> fromRawValue(const QString &raw)
{
    for (std::size_t i = 0; i < EnumTraits<E>::allCases.size(); ++i) {
        if (raw == QString::fromUtf8(EnumTraits<E>::rawValues[i]))
            return EnumTraits<E>::allCases[i];
    }
    return std::nullopt;
}

template <typename E>
constexpr const auto &allCases()
{
    return EnumTraits<E>::allCases;
}
