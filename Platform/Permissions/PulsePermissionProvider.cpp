#include "Permissions.h"

#include <QtConcurrent/QtConcurrentRun>

#include <pulse/pulseaudio.h>

#include <chrono>

namespace {
constexpr auto kServerTimeout = std::chrono::seconds(2);

struct SourceQuery
{
    bool done = false;
    bool failed = false;
    bool hasInput = false;
};

void onSource(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *query = static_cast<SourceQuery *>(userdata);
    if (eol < 0) {
        query->failed = true;
        query->done = true;
        return;
    }
    if (eol > 0) {
        query->done = true;
        return;
    }
    if (info && info->monitor_of_sink == PA_INVALID_INDEX)
        query->hasInput = true;
}

// Connects with its own short-lived main loop; returns whether an input source exists.
// Any failure (no server, refused, timeout) reads as no access.
bool serverHasInputSource()
{
    pa_mainloop *loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "CorvelMeeting permission check");
    bool result = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
        SourceQuery query;
        pa_operation *operation = nullptr;
        while (std::chrono::steady_clock::now() < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            if (state == PA_CONTEXT_READY && !operation)
                operation = pa_context_get_source_info_list(context, onSource, &query);
            if (query.done) {
                result = !query.failed && query.hasInput;
                break;
            }
            // Wake at least every 50 ms to check the deadline.
            pa_mainloop_prepare(loop, 50 * 1000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        if (operation) {
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

class PulsePermissionProvider final : public PermissionProvider
{
public:
    AudioCaptureAuthorization microphoneStatus() override
    {
        return serverHasInputSource() ? AudioCaptureAuthorization::authorized : AudioCaptureAuthorization::denied;
    }

    void requestMicrophoneAccess(std::function<void(bool)> answer) override
    {
        (void)QtConcurrent::run([answer = std::move(answer)] { answer(serverHasInputSource()); });
    }

    SpeechAuthorization speechStatus() override { return SpeechAuthorization::authorized; }

    void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) override
    {
        (void)QtConcurrent::run([answer = std::move(answer)] { answer(SpeechAuthorization::authorized); });
    }
};
} // namespace

PermissionProvider &PermissionProvider::system()
{
    static PulsePermissionProvider provider;
    return provider;
}
