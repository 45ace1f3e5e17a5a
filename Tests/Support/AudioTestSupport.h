#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <optional>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

// Helpers for tests against the private sound servers of the test script.
namespace AudioTest {

inline bool haveServer() { return !qEnvironmentVariableIsEmpty("PULSE_SERVER"); }

// One private sound server of the test script (scripts/audio-server.sh): PulseAudio, or
// PipeWire with its pulse server. Both offer "corvel_output" and "corvel_mic".
struct Server
{
    QString kind; // "pulse" or "pipewire"
    QByteArray address;
    QByteArray fifo;
    QByteArray dir;

    bool isPipeWire() const { return kind == QLatin1String("pipewire"); }
    // The process that serves clients now (it changes when the server restarts).
    qint64 pid() const
    {
        QFile file(QString::fromLocal8Bit(dir) + QStringLiteral("/pid"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed().toLongLong() : 0;
    }
};

// The servers the test script started, PulseAudio first. Read once, before any use().
inline const QList<Server> &servers()
{
    static const QList<Server> all = [] {
        QList<Server> out;
        if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            out.append({QStringLiteral("pulse"), qgetenv("PULSE_SERVER"), qgetenv("CORVEL_MIC_FIFO"),
                        qgetenv("CORVEL_PULSE_DIR")});
        if (!qEnvironmentVariableIsEmpty("CORVEL_PIPEWIRE_SERVER"))
            out.append({QStringLiteral("pipewire"), qgetenv("CORVEL_PIPEWIRE_SERVER"),
                        qgetenv("CORVEL_PIPEWIRE_MIC_FIFO"), qgetenv("CORVEL_PIPEWIRE_DIR")});
        return out;
    }();
    return all;
}

inline std::optional<Server> server(const QString &kind)
{
    for (const Server &s : servers())
        if (s.kind == kind)
            return s;
    return std::nullopt;
}

// Adds a test's rows for each running server (its kind first in the tag), or one row for
// "none" that the test skips when no server runs.
template<typename AddRows>
void forEachServer(AddRows addRows)
{
    for (const Server &s : servers())
        addRows(s.kind);
    if (servers().isEmpty())
        addRows(QStringLiteral("none"));
}

// Points this process (its captures, pactl, the feeders) at the server.
inline void use(const Server &s)
{
    qputenv("PULSE_SERVER", s.address);
    qputenv("CORVEL_MIC_FIFO", s.fifo);
    qputenv("CORVEL_PULSE_PID", QByteArray::number(s.pid()));
}

// How long scripts/audio-server.sh may take to start a server: it gives up by itself then.
inline constexpr int kServerStartSeconds = 60;

// Runs scripts/audio-server.sh for the server and tells whether it succeeded. A run that
// fails prints what the script said and what the server logged meanwhile. One run at a time,
// from any thread: a crash sprung while a start sets up the devices would fail the start.
inline bool serverScriptSucceeds(const QString &action, const Server &s, bool quiet = false)
{
    static std::mutex oneAtATime;
    std::lock_guard lock(oneAtATime);
    const QString dir = QString::fromLocal8Bit(s.dir);
    QFile log(dir + QStringLiteral("/log"));
    const qint64 logFrom = log.size();
    // timeout ends the script with whatever it started once it overran its own bound.
    constexpr int kEndAfterSeconds = kServerStartSeconds + 15;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("timeout"),
                  {QStringLiteral("--kill-after=5"), QString::number(kEndAfterSeconds), QStringLiteral("bash"),
                   qEnvironmentVariable("CORVEL_AUDIO_SERVER_SCRIPT"), action, s.kind, dir,
                   QString::number(kServerStartSeconds)});
    const bool finished = process.waitForFinished((kEndAfterSeconds + 10) * 1000);
    const bool ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok && !quiet) {
        QByteArray logged;
        if (log.open(QIODevice::ReadOnly) && log.seek(logFrom))
            logged = log.readAll();
        // A server that floods its log with one warning: its last lines say enough.
        const QList<QByteArray> lines = logged.split('\n');
        const QByteArray tail = lines.mid(std::max<qsizetype>(0, lines.size() - 80)).join('\n');
        QString how = QStringLiteral("did not end");
        if (finished)
            how = process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code %1").arg(process.exitCode())
                                                               : QStringLiteral("crashed");
        qWarning("audio-server.sh %s %s failed (%s):\n%s\n--- %s/log meanwhile (%lld lines, the last 80) ---\n%s",
                 qPrintable(action), qPrintable(s.kind), qPrintable(how), process.readAll().constData(),
                 qPrintable(dir), qlonglong(lines.size()), tail.constData());
    }
    return ok;
}

// Stops the server as an update would (down) or a crash (crash), or starts it again; up()
// returns once it answers with its devices in place.
inline bool runServerScript(const QString &action, const Server &s)
{
    const bool ok = serverScriptSucceeds(action, s);
    if (s.address == qgetenv("PULSE_SERVER"))
        qputenv("CORVEL_PULSE_PID", QByteArray::number(s.pid()));
    return ok;
}
inline bool serverDown(const Server &s) { return runServerScript(QStringLiteral("down"), s); }
inline bool serverCrash(const Server &s) { return runServerScript(QStringLiteral("crash"), s); }
inline bool serverUp(const Server &s) { return runServerScript(QStringLiteral("up"), s); }

// After a case that failed: every server answers with its devices as defaults again, started
// afresh where it does not, so that one failure stays one failure.
inline bool keepServersRunning()
{
    bool allRunning = true;
    for (const Server &s : servers()) {
        if (serverScriptSucceeds(QStringLiteral("ready"), s, true))
            continue;
        qWarning("The %s server was left without its devices: started again", qPrintable(s.kind));
        allRunning = runServerScript(QStringLiteral("up"), s) && allRunning;
    }
    return allRunning;
}

// Runs pactl with the given arguments; returns its standard output, empty on failure.
inline QString pactl(const QStringList &arguments, bool *ok = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    const bool finished = process.waitForFinished(10000);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Number of record streams the server holds for every client.
inline int recordStreamCount()
{
    const QString out = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    return out.isEmpty() ? 0 : int(out.split(QLatin1Char('\n')).size());
}

inline float sineSample(double frequency, qint64 index, float amplitude = 0.5f)
{
    return amplitude * float(std::sin(2.0 * M_PI * frequency * double(index) / 16000.0));
}

// Sign changes between neighbouring samples.
inline int zeroCrossings(const QList<float> &samples)
{
    int crossings = 0;
    for (qsizetype i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f))
            ++crossings;
    return crossings;
}

// Relative power of one frequency in 16 kHz samples (Goertzel), normalised by length:
// a sine of amplitude a gives about a * a / 4.
inline double tonePower(const QList<float> &samples, double frequency)
{
    if (samples.isEmpty())
        return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / 16000.0);
    double s1 = 0.0, s2 = 0.0;
    for (float sample : samples) {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = double(samples.size());
    return power / (n * n);
}

// The median of tonePower over consecutive blocks (100 ms by default): the level a tone
// holds most of the time. Unlike one transform over the whole window, a single gap or
// phase jump (a feeder the loaded machine held up for a moment) does not cancel it out.
inline double steadyTonePower(const QList<float> &samples, double frequency, qsizetype block = 1600)
{
    QList<double> powers;
    for (qsizetype at = 0; at + block <= samples.size(); at += block)
        powers.append(tonePower(samples.mid(at, block), frequency));
    if (powers.isEmpty())
        return 0.0;
    std::sort(powers.begin(), powers.end());
    return powers[powers.size() / 2];
}

// Writes a sine into the microphone FIFO at the pace of real time (20 ms blocks) until
// destroyed, so the pipe source delivers about 16,000 samples a second.
class MicFeeder
{
public:
    explicit MicFeeder(double frequency = 440.0, QByteArray path = qgetenv("CORVEL_MIC_FIFO"), float amplitude = 0.5f)
    {
        // The FIFO's reader goes away when a test unloads its source.
        std::signal(SIGPIPE, SIG_IGN);
        m_path = path;
        m_fd = path.isEmpty() ? -1 : ::open(path.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        m_thread = std::thread([this, frequency, amplitude] {
            qint64 index = 0;
            auto next = std::chrono::steady_clock::now();
            float block[320];
            while (!m_stop) {
                for (qsizetype i = 0; i < qsizetype(std::size(block)); ++i)
                    block[i] = sineSample(frequency, index + i, amplitude);
                // A full pipe (PipeWire's pipe source reads it only while something records it,
                // and then just at the pace it is fed) drops this block rather than blocking the
                // feeder; the next one goes on where this one began, so the tone keeps its phase.
                const auto written = m_fd >= 0 ? ::write(m_fd, block, sizeof block) : -1;
                if (written > 0)
                    index += qsizetype(std::size(block));
                // A restarted server reads a new FIFO of the same name: follow it.
                if (written < 0 && (m_fd < 0 || errno == EPIPE))
                    reopen();
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~MicFeeder()
    {
        stop();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isFeeding() const { return m_thread.joinable(); }
    // CPU time the feeding thread has used so far (0 when it does not run).
    double cpuSeconds()
    {
        clockid_t clock;
        timespec used{};
        if (!m_thread.joinable() || pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0
            || clock_gettime(clock, &used) != 0)
            return 0.0;
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void reopen()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
    }

    QByteArray m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Writes blocks of at most 20 ms into the microphone FIFO at the pace of real time, on a
// thread of its own, until destroyed or `block` has none left. A block is below PIPE_BUF, so
// it goes in whole or not at all, and only then is `written` told: a full pipe (the daemon
// held up on a loaded machine) delays what follows instead of losing it.
class MicFifoWriter
{
public:
    MicFifoWriter(std::function<std::span<const float>()> block, std::function<void()> written)
    {
        // The FIFO's reader goes away when a test unloads its source.
        std::signal(SIGPIPE, SIG_IGN);
        const QByteArray path = qgetenv("CORVEL_MIC_FIFO");
        m_fd = path.isEmpty() ? -1 : ::open(path.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        m_thread = std::thread([this, block = std::move(block), written = std::move(written)] {
            auto due = std::chrono::steady_clock::now();
            while (!m_stop) {
                const std::span<const float> samples = block();
                if (samples.empty())
                    break;
                if (::write(m_fd, samples.data(), samples.size_bytes()) > 0)
                    written();
                due += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(due);
            }
            m_finished = true;
        });
    }
    ~MicFifoWriter()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isFeeding() const { return m_fd >= 0; }
    bool isFinished() const { return m_finished; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// Writes consecutive sample numbers (n / 2^20) into the microphone FIFO at the pace of real
// time; a full pipe delays the numbers instead of skipping them, so on PulseAudio any gap in
// what a capture delivers is the capture's. PipeWire's pipe source passes them through its
// resampler: there each arrives within about half of one of its value.
class MicRampFeeder
{
public:
    static constexpr double kScale = 1048576.0;
    static qint64 numberOf(float sample) { return std::llround(double(sample) * kScale); }

    // With a limit, the numbers end after that many samples (a multiple of 320) and
    // isFinished() turns true once the last of them is in the pipe.
    // The numbers start at first.
    explicit MicRampFeeder(qint64 limit = 0, qint64 first = 1)
        : m_count(first)
        , m_writer(
              [this, limit]() -> std::span<const float> {
                  if (limit > 0 && m_count > limit)
                      return {};
                  for (qsizetype i = 0; i < qsizetype(std::size(m_block)); ++i)
                      m_block[i] = float(double(m_count + i) / kScale);
                  return m_block;
              },
              [this] { m_next = m_count += qint64(std::size(m_block)); })
    {
    }
    bool isFinished() const { return m_writer.isFinished(); }
    // The number the next sample written will carry.
    qint64 next() const { return m_next; }
    bool isFeeding() const { return m_writer.isFeeding(); }

private:
    qint64 m_count; // the writing thread's own
    float m_block[320];
    std::atomic<qint64> m_next{0};
    MicFifoWriter m_writer; // last: its thread uses the members above
};

// Plays a mono 16 kHz sine into a sink through pacat for the given seconds; the server paces it.
// pacat reads the tone from a file of its own: nothing in this process feeds it, so the CPU of
// the process under test (see bench_capture) holds none of the player's.
class SystemPlayer
{
public:
    SystemPlayer(double frequency, double seconds, const QString &sink = QStringLiteral("corvel_output"),
                 float amplitude = 0.5f)
    {
        QByteArray data;
        const qint64 count = qint64(seconds * 16000.0);
        data.resize(count * qint64(sizeof(float)));
        auto *samples = reinterpret_cast<float *>(data.data());
        for (qint64 i = 0; i < count; ++i)
            samples[i] = sineSample(frequency, i, amplitude);
        if (!m_tone.open() || m_tone.write(data) != data.size() || !m_tone.flush())
            return;
        m_process.setStandardInputFile(m_tone.fileName());
        m_process.start(QStringLiteral("pacat"),
                        {QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                         QStringLiteral("--format=float32le"), QStringLiteral("--rate=16000"),
                         QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        m_process.waitForStarted(5000);
    }
    ~SystemPlayer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QTemporaryFile m_tone;
    QProcess m_process;
};

} // namespace AudioTest
