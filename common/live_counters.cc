#include "common/live_counters.h"

#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/process.h"
#include "platform/shared_memory.h"

namespace tessera {

static_assert(offsetof(LiveCountersLayout, runPid) == kLiveCountersLayout1Size,
              "layout 1 is the start of this layout");

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void RaiseTo(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  std::uint64_t now = value.load(kRelaxed);
  while (now < to && !value.compare_exchange_weak(now, to, kRelaxed)) {
  }
}

void Park(LiveCountValues& c, std::int64_t at) {
  if (c.parkedNow.fetch_add(1, kRelaxed) == 0) c.parkedSinceNs.store(at, kRelaxed);
}

void Unpark(LiveCountValues& c, std::uint64_t waited) {
  if (c.parkedNow.fetch_sub(1, kRelaxed) == 1) c.parkedSinceNs.store(0, kRelaxed);
  c.waits.fetch_add(1, kRelaxed);
  c.waitNs.fetch_add(waited, kRelaxed);
  RaiseTo(c.longestWaitNs, waited);
}

}  // namespace

std::int64_t LiveClockNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

LiveCounters::LiveCounters() : own_(new LiveCountersLayout()), layout_(own_.get()) {}

LiveCounters::~LiveCounters() {
  if (segment_ != nullptr) {
    layout_->state.store(kLiveEnded);
    // Its readers keep what they mapped; nobody opens it any more.
    segment_->Withdraw();
  }
}

bool LiveCounters::Publish(const LiveServerIdentity& identity) {
  SharedSegment::ReclaimUnheldStartingWith(kLiveCountersPrefix);
  std::string name = kLiveCountersPrefix + std::to_string(CurrentProcessId());
  try {
    auto segment = SharedSegment::Create(name, sizeof(LiveCountersLayout));
    auto view = std::make_unique<SegmentView>(segment->Map(SegmentAccess::kReadWrite));
    segment_ = std::move(segment);
    view_ = std::move(view);
  } catch (const SharedMemoryError& e) {
    std::fprintf(stderr, "Tessera: no live counters (%s: %s); TesseraStat cannot show this server\n",
                 name.c_str(), e.what());
    std::fflush(stderr);
    return false;
  }
  SharedSegment::RemoveNameOnTermination(name);
  segmentName_ = std::move(name);
  // The segment comes zero-filled: every count 0, every client slot free.
  auto* layout = new (view_->data()) LiveCountersLayout();
  layout->layoutSize = sizeof(LiveCountersLayout);
  layout->pid = CurrentProcessId();
  layout->grcs = identity.grcs ? 1 : 0;
  layout->lrcsNumber = identity.lrcsNumber;
  layout->mode = identity.mode;
  layout->clientsAreLrcs = identity.clientsAreLrcs ? 1 : 0;
  layout->startedNs = LiveClockNs();
  layout->budget = identity.budget;
  ThisHostName().copy(layout->host, sizeof(layout->host) - 1);
  layout->runPid = identity.runPid;
  identity.runHost.copy(layout->runHost, sizeof(layout->runHost) - 1);
  layout_ = layout;
  own_.reset();
  // The magic last: a reader that sees it sees the rest.
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(layout->magic, kLiveCountersMagic, sizeof(kLiveCountersMagic));
  return true;
}

void LiveCounters::Serving() { layout_->state.store(kLiveServing); }
void LiveCounters::Ended() { layout_->state.store(kLiveEnded); }

LiveCountValues* LiveCounters::ClientCounts(std::int32_t client) {
  if (client == kNotAClient) return nullptr;
  MutexLock lock(&slotsMutex_);
  auto found = slots_.find(client);
  if (found != slots_.end()) return found->second < 0 ? nullptr : &layout_->clients[found->second].counts;
  const int slot = static_cast<int>(slots_.size());
  if (slot >= kLiveClientCapacity) {
    slots_.emplace(client, -1);
    layout_->clientsOverflowed.fetch_add(1, kRelaxed);
    return nullptr;
  }
  slots_.emplace(client, slot);
  LiveCountClient& entry = layout_->clients[slot];
  entry.id = client;
  entry.used.store(1, std::memory_order_release);
  return &entry.counts;
}

template <typename Count>
void LiveCounters::Add(std::int32_t client, Count count) {
  count(layout_->total);
  if (LiveCountValues* own = ClientCounts(client)) count(*own);
}

void LiveCounters::Increment(std::int32_t client, Counter LiveCountValues::*counter) {
  Add(client, [counter](LiveCountValues& c) { (c.*counter).fetch_add(1, kRelaxed); });
}

void LiveCounters::Hit(std::int32_t client, HitTier tier) {
  const int t = static_cast<int>(tier);
  Add(client, [t](LiveCountValues& c) { c.hits[t].fetch_add(1, kRelaxed); });
}

std::int64_t LiveCounters::Parked(std::int32_t client) {
  const std::int64_t at = LiveClockNs();
  // Under the lock, a count and its stamp change together.
  MutexLock lock(&parkMutex_);
  Add(client, [at](LiveCountValues& c) { Park(c, at); });
  return at;
}

void LiveCounters::Unparked(std::int32_t client, std::int64_t parkedAtNs) {
  if (parkedAtNs == 0) return;  // never counted as parked
  const std::int64_t waited = LiveClockNs() - parkedAtNs;
  const std::uint64_t ns = waited > 0 ? static_cast<std::uint64_t>(waited) : 0;
  MutexLock lock(&parkMutex_);
  Add(client, [ns](LiveCountValues& c) { Unpark(c, ns); });
}

void LiveCounters::JobRequested(std::int32_t jobId) {
  layout_->requestJob.store(jobId, kRelaxed);
  if (layout_->requestJobKnown.load(kRelaxed) == 0) layout_->requestJobKnown.store(1, std::memory_order_release);
}

void LiveCounters::JobEnded(std::int32_t jobId) {
  layout_->lastJobEnded.store(jobId, kRelaxed);
  layout_->jobsEnded.fetch_add(1, kRelaxed);
}

void LiveCounters::Held(std::uint64_t rasters, std::uint64_t bytes) {
  layout_->rastersHeld.store(rasters, kRelaxed);
  layout_->bytesHeld.store(bytes, kRelaxed);
}

void LiveCounters::FetchStarted() { layout_->fetchesInFlight.fetch_add(1, kRelaxed); }
void LiveCounters::FetchEnded(bool fetched) {
  layout_->fetchesInFlight.fetch_sub(1, kRelaxed);
  (fetched ? layout_->fetchesDone : layout_->fetchesFailed).fetch_add(1, kRelaxed);
}
void LiveCounters::CopyStarted() { layout_->copiesInFlight.fetch_add(1, kRelaxed); }
void LiveCounters::CopyEnded(bool copied) {
  layout_->copiesInFlight.fetch_sub(1, kRelaxed);
  (copied ? layout_->copiesDone : layout_->copiesFailed).fetch_add(1, kRelaxed);
}

}  // namespace tessera
