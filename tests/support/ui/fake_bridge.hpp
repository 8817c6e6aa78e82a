// A recording stand-in for the bridge: every call is recorded, replies come from queues the test
// fills. Calls may arrive on background threads.
#pragma once

#include "ui/model/bridge_api.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::ui::testing {

// One mutex guards the recorded calls, the event queue, the closed flag and the taking of queued
// replies. The public result fields are read without it, so a test sets them before starting the
// calls that use them. Calls are recorded before their outcome is decided, so one that throws or
// blocks still shows up in calls().
class FakeBridge : public BridgeApi {
public:
    // Arguments are kept as text in parameter order, with numbers in decimal, so a test compares
    // plain strings.
    struct Call {
        std::string name;
        std::vector<std::string> args;
    };

    bool startDaemonAsync(std::uint16_t port, const std::string& dbPath) override {
        record("startDaemonAsync", {std::to_string(port), dbPath});
        return startResult;
    }
    bool stopDaemon() override {
        record("stopDaemon", {});
        return stopResult;
    }
    std::string bridgeConnect(std::uint64_t lastEventSeq) override {
        // record() takes the mutex itself and the mutex is not recursive, so it has to run before
        // the lock on the next line.
        record("bridgeConnect", {std::to_string(lastEventSeq)});
        std::lock_guard lock(mutex_);
        if (connectReplies.empty()) return "daemon not started";
        std::string reply = connectReplies.front();
        // The last reply is kept and repeats: with "a" and "b" queued, three calls return "a",
        // "b", "b". Only a queue that was never filled gives the error text above.
        if (connectReplies.size() > 1) connectReplies.pop_front();
        return reply;
    }
    // Blocks until the test pushes an event (or closes the fake).
    std::string bridgeNextEvent() override {
        record("bridgeNextEvent", {});
        std::unique_lock lock(mutex_);
        // The wait releases the mutex while it sleeps, so pushEvent, close and other calls can
        // proceed. The predicate also covers an event pushed before the wait began.
        eventReady_.wait(lock, [&] { return !events_.empty() || closed_; });
        // Reached with no events only after close(). Events still queued at that point are handed
        // out first, and from then on each call returns this BridgeDown text at once.
        if (events_.empty()) return R"({"kind":"BridgeDown","reason":"fake closed"})";
        std::string e = events_.front();
        events_.pop_front();
        return e;
    }
    std::string dispatchRpc(const std::string& requestJson) override {
        record("dispatchRpc", {requestJson});
        std::lock_guard lock(mutex_);
        // Checked before the queues, so a failing call uses up no reply.
        if (!rpcError.empty()) throw std::runtime_error(rpcError);
        for (auto& [method, replies] : repliesFor) {
            // The method is found by searching the request's text, including the single space
            // after the colon; a request written without that space would not match. A method
            // whose queue has run empty falls through to the general replies below.
            if (!replies.empty() && requestJson.find("\"method\": \"" + method + "\"") != std::string::npos) {
                std::string reply = replies.front();
                replies.pop_front();
                return reply;
            }
        }
        // A turn's stored rows (read for every turn that starts) come only from repliesFor: a core
        // without them stores none, and the replies queued for other calls stay theirs.
        if (requestJson.find("\"method\": \"velkor.conversation.get\"") != std::string::npos &&
            requestJson.find("\"turn_id\"") != std::string::npos)
            return R"({"jsonrpc":"2.0","result":[],"id":"x"})";
        if (rpcReplies.empty()) return R"({"jsonrpc":"2.0","result":{},"id":"x"})";
        std::string reply = rpcReplies.front();
        rpcReplies.pop_front();
        return reply;
    }
    std::string generatePairingQrPayload(std::uint16_t port) override {
        record("generatePairingQrPayload", {std::to_string(port)});
        return pairingPayload;
    }
    std::string tailAuditLogs(const std::string& dbPath, std::uint32_t limit) override {
        record("tailAuditLogs", {dbPath, std::to_string(limit)});
        return auditJson;
    }
    bool exportAuditLogsJson(const std::string& dbPath, const std::string& outputPath) override {
        record("exportAuditLogsJson", {dbPath, outputPath});
        return exportResult;
    }
    std::string getScheduleDay(const std::string& userId, const std::string& dayIso) override {
        record("getScheduleDay", {userId, dayIso});
        return plannerReply();
    }
    std::string createTask(const std::string& userId, const std::string& title, std::optional<std::int32_t> minutes,
                           const std::string& priority) override {
        // A missing duration is recorded as "none", which keeps it apart from a duration of 0.
        record("createTask", {userId, title, minutes ? std::to_string(*minutes) : "none", priority});
        return plannerReply();
    }
    std::string generateDayPlan(const std::string& userId, const std::string& dayIso) override {
        record("generateDayPlan", {userId, dayIso});
        return plannerReply();
    }
    void acceptProposal(const std::string& proposalId) override {
        record("acceptProposal", {proposalId});
        // There is nothing to return; the call is made for the exception it throws when
        // plannerError is set.
        plannerReply();
    }

    void pushEvent(std::string text) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(text));
        }
        // Notified after the lock is released, so a woken thread does not run straight into a held
        // mutex.
        eventReady_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        // Wakes every waiter, since closing ends the wait for all of them, not just one.
        eventReady_.notify_all();
    }
    std::vector<Call> calls() const {
        // Returns a copy, so the test can walk it while background threads go on recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> callsNamed(const std::string& name) const {
        std::vector<Call> out;
        // Works on the snapshot from calls(), which does the locking; holding the mutex here as
        // well would deadlock.
        for (auto& c : calls()) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }
    std::size_t pendingEvents() const {
        // Counts events pushed but not yet taken by bridgeNextEvent.
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    bool startResult = true;
    bool stopResult = true;
    bool exportResult = true;
    std::string pairingPayload = R"({"v":1})";
    std::string auditJson = "[]";
    std::string plannerResult = "{}";
    std::string plannerError;  // non-empty: planner calls fail with it
    std::string rpcError;      // non-empty: every call fails with it (thrown, not answered)
    std::deque<std::string> connectReplies;
    std::deque<std::string> rpcReplies;
    // Replies for one method, used before rpcReplies (concurrent sends reach the fake in any order).
    std::map<std::string, std::deque<std::string>> repliesFor;

private:
    std::string plannerReply() {
        if (!plannerError.empty()) throw std::runtime_error(plannerError);
        return plannerResult;
    }
    void record(std::string name, std::vector<std::string> args) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(name), std::move(args)});
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable eventReady_;
    std::deque<std::string> events_;
    bool closed_ = false;
    std::vector<Call> calls_;
};

}  // namespace velkor::ui::testing
