#pragma once

#include <cstdint>
#include <random>

// Draws the next token from softmax(logits / temperature), among the smallest set of most
// likely tokens whose probability reaches topP; temperature 0 takes the most likely token.
// mlx's categorical draw runs on one thread and took some 8 ms over a vocabulary of 150,000,
// a tenth of a decoding step.
class TokenSampler
{
public:
    explicit TokenSampler(std::uint64_t seed)
        : m_random(seed)
    {
    }

    int next(const float *logits, int count, float temperature, float topP);

private:
    std::mt19937_64 m_random;
};
