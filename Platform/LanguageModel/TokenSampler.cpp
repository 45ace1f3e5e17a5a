#include "TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

int TokenSampler::next(const float *logits, int count, float temperature, float topP)
{
    const int best = int(std::max_element(logits, logits + count) - logits);
    if (temperature <= 0)
        return best;
    // Single precision is plenty for the weights, and vectorises; the sums are doubles.
    std::vector<float> weights(count);
    const float top = logits[best], inverse = 1.0f / temperature;
    for (int i = 0; i < count; ++i)
        weights[i] = std::exp((logits[i] - top) * inverse);
    if (topP < 1.0f) {
        // Keep tokens from the most likely down while the mass before them is under topP.
        std::vector<int> order(count);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return weights[a] > weights[b]; });
        const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
        double before = 0;
        for (int i : order) {
            const double weight = weights[i];
            if (before >= topP * total)
                weights[i] = 0;
            before += weight;
        }
    }
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    double u = std::uniform_real_distribution<double>(0.0, total)(m_random);
    for (int i = 0; i < count; ++i) {
        if (u < weights[i])
            return i;
        u -= weights[i];
    }
    return best; // rounding left u past the last weight
}
