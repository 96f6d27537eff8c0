#pragma once
// Once a minute while someone is signed in, the usage counters go to the service; the answer
// sets the periods of the data and media synchronisation loops of every open spreadsheet and
// names the latest published version, which the home screen and the settings page offer.
#include "platform/async.h"
#include "store/back/impl/cloud/metrics_request.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace gridlark {

class CloudBackStore;

// What the report loop needs of the service side. The cloud back store provides it; tests pass
// their own.
class MetricsLink {
public:
    virtual ~MetricsLink() = default;
    // Whether the service may be called now.
    virtual bool serviceAvailable() const = 0;
    // Available, with a signed-in account to report for.
    virtual bool canReport() const = 0;
    // Sends one report inside the back store's call frame (time-out, refused token, notices).
    virtual Task<MetricsResponse> sendMetrics(MetricsRequest request) = 0;
};

class Metrics {
public:
    static Metrics& _instance();

    static constexpr std::chrono::seconds period{60};
    // The service's periods are kept inside these bounds: a zero period would spin the loops
    // and a huge one would stop them.
    static constexpr int kMinDuration = 5;
    static constexpr int kMaxDuration = 3600;
    static constexpr const char* kSkippedVersionKey = "skippedAppVersion";

    // Media loads asked by screens since the last report.
    int nbFrontFiles = 0;
    // Media files the media loop found at its last pass; -1 until its first pass.
    int nbSyncFiles = -1;
    int nbDataRequests = 0;
    int nbFileRequests = 0;

    // Periods of the data and media synchronisation loops, in seconds. Only the report loop
    // writes them; the loops re-read them while they sleep.
    int dataDuration = 20;
    int syncDuration = 20;
    // The latest version the service named; an answer without one keeps it.
    std::optional<QString> lastAppVersion;
    // The running executable's version, known from the first init.
    std::optional<QString> appVersion;

    const std::optional<QString>& skippedAppVersion() const { return skippedAppVersion_; }

    // Starts reporting for the back store's account, restarting a running loop.
    Task<void> init(std::shared_ptr<CloudBackStore> backStore);
    Task<void> init(std::shared_ptr<MetricsLink> link);
    void start();
    // Ends the current wait and returns once the loop has ended.
    Task<void> stop();
    bool isRunning() const;

    // A newer version than the running one exists and the user has not skipped it.
    bool updateAvailable() const;
    // Remembers the version as skipped, also for the next runs.
    void skipVersion(QString version);
    // Compares dotted versions part by part (a missing or non-numeric part counts as 0): the
    // difference of the first unequal parts, a's minus b's, or 0.
    static int _compareVersions(const QString& a, const QString& b);

    // Test processes: the loop mocks its reports instead of sending them (the data loops are made
    // fast once), whatever the build. Installed once by the tests' entry; the product reports.
    static void setReportsMocked(bool mocked);

    // Tests: back to the state of a new process (the loop must not be running), and whether the
    // loop mocks its reports regardless of what the tests' entry installed.
    void resetForTests();
    void setTestModeForTests(std::optional<bool> testMode) { testModeOverride_ = testMode; }

    struct Run;

private:
    Metrics() = default;

    Task<void> thread(std::shared_ptr<Run> run);
    Task<void> cycle(std::shared_ptr<MetricsLink> link);
    Task<void> report(std::shared_ptr<MetricsLink> link);
    void _loadSkippedVersion();
    bool testMode() const;

    std::shared_ptr<MetricsLink> backStore_;
    std::shared_ptr<Run> run_;
    std::optional<Task<void>> loop_;
    bool mockOnce_ = true;
    std::optional<QString> skippedAppVersion_;
    std::optional<bool> testModeOverride_;
};

}  // namespace gridlark
