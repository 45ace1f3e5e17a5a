#pragma once

#include "Enumerations.h"

#include <QMetaType>

// The summary providers, in menu order. Raw values are the labels of the provider menu.
enum class LLMProvider { claude, gemini, ollama, mlx, basicFormat };

template <>
struct EnumTraits<LLMProvider>
{
    static constexpr std::array allCases{LLMProvider::claude, LLMProvider::gemini, LLMProvider::ollama,
                                         LLMProvider::mlx, LLMProvider::basicFormat};
    static constexpr std::array rawValues{"Claude (Cloud)", "Gemini (Cloud)", "Ollama", "MLX (On-Device)",
                                          "Basic Format"};
};

Q_DECLARE_METATYPE(LLMProvider)
