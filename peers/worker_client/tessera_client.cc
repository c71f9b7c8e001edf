// The C interface of the worker client library: each function wraps the
// C++ client and turns its exceptions and failures into a result and a
// message (tessera_last_error).
#include "peers/worker_client/tessera_client.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "peers/job_protocol.h"
#include "peers/worker_client/raster_cache_client.h"
#include "platform/shared_memory.h"
#include "wire/mpi_wait.h"
#include "wire/wire_records.h"

namespace {

using tessera::RasterRequest;
using tessera::client::RasterCacheClient;
using tessera::client::RasterData;
using tessera::client::StoredSegments;

thread_local std::string lastError;

// Sets the thread's last error; nothing it does may reach the C caller.
void Fail(const std::string& message) noexcept {
  try {
    lastError = message;
  } catch (...) {
    lastError.clear();  // no memory for the message
  }
}

void Fail(const char* message) noexcept {
  try {
    lastError = message;
  } catch (...) {
    lastError.clear();
  }
}

void Fail(const char* what, const char* message) noexcept {
  try {
    Fail(std::string(what) + ": " + message);
  } catch (...) {
    lastError.clear();
  }
}

// Runs `body`; an exception becomes the thread's last error and `failed`.
template <typename Result, typename Body>
Result Guarded(const char* what, Result failed, Body body) {
  try {
    return body();
  } catch (const tessera::SharedMemoryError& e) {
    try {
      Fail(what, (e.segmentName() + ": " + e.what()).c_str());
    } catch (...) {
      Fail(what, e.what());
    }
  } catch (const std::exception& e) {
    Fail(what, e.what());
  } catch (...) {
    Fail(what, "unknown error");
  }
  return failed;
}

// The C records are the reference controller's, field for field.
#define SAME_FIELD(c, cxx, cf, cxxf) \
  static_assert(offsetof(c, cf) == offsetof(cxx, cxxf), #c "." #cf " is " #cxx "::" #cxxf)
static_assert(sizeof(tessera_job_assignment) == sizeof(tessera::job::Assignment), "assignment");
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, worker_id, workerId);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, lrcs_number, lrcsNumber);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, first_job_id, firstJobId);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, crash_after_requests, crashAfterRequests);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, lrcs_host, lrcsHost);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, local_dir, localDir);
SAME_FIELD(tessera_job_assignment, tessera::job::Assignment, global_dir, globalDir);
static_assert(sizeof(tessera_job_hello) == sizeof(tessera::job::Hello), "hello");
SAME_FIELD(tessera_job_hello, tessera::job::Hello, host, host);
static_assert(sizeof(tessera_job_report) == tessera::job::kReportWords * sizeof(std::int64_t), "report");
static_assert(TESSERA_JOB_REPORT_WORDS == tessera::job::kReportWords, "report words");
SAME_FIELD(tessera_job_report, tessera::job::Report, store_error, storeError);
static_assert(TESSERA_JOB_TAG_REPORT == tessera::job::TAG_REPORT &&
                  TESSERA_JOB_TAG_ASSIGNMENT == tessera::job::TAG_ASSIGNMENT &&
                  TESSERA_JOB_TAG_MADE_KEYS == tessera::job::TAG_MADE_KEYS &&
                  TESSERA_JOB_TAG_CRASH_POINT == tessera::job::TAG_CRASH_POINT &&
                  TESSERA_JOB_TAG_RUN_OVER == tessera::job::TAG_RUN_OVER &&
                  TESSERA_JOB_TAG_START == tessera::job::TAG_START &&
                  TESSERA_JOB_TAG_HELLO == tessera::job::TAG_HELLO &&
                  TESSERA_JOB_TAG_PAGE_DONE == tessera::job::TAG_PAGE_DONE,
              "tags");
constexpr int Code(std::int32_t code) { return code; }
static_assert(TESSERA_CREATE == Code(tessera::CREATE) && TESSERA_ACQUIRE == Code(tessera::ACQUIRE) &&
                  TESSERA_ACQUIREFROMDISK == Code(tessera::ACQUIREFROMDISK) &&
                  TESSERA_FIRSTOCCUR == Code(tessera::FIRSTOCCUR) && TESSERA_ABORT == Code(tessera::ABORT),
              "codes");
#undef SAME_FIELD

}  // namespace

struct tessera_client {
  std::unique_ptr<RasterCacheClient> server;
  RasterRequest request{};
  bool started = false;  // an object's requests have begun
};

struct tessera_raster {
  RasterData data;
};

struct tessera_stored {
  std::unique_ptr<StoredSegments> segments;
};

extern "C" {

const char* tessera_version(void) { return TESSERA_VERSION; }

const char* tessera_last_error(void) { return lastError.c_str(); }

int tessera_init(void) {
  return Guarded("tessera_init", -1, [] {
    tessera::BuildRequestDatatype();
    return 0;
  });
}

void tessera_finalize(void) {
  if (tessera::requestDatatype != MPI_DATATYPE_NULL) MPI_Type_free(&tessera::requestDatatype);
}

tessera_client* tessera_connect_to_lrcs(const char* lrcs_host, int32_t worker_id, int timeout_seconds) {
  if (lrcs_host == nullptr) {
    Fail("tessera_connect_to_lrcs: no host");
    return nullptr;
  }
  return Guarded("tessera_connect_to_lrcs", static_cast<tessera_client*>(nullptr), [&] {
    auto server = RasterCacheClient::ConnectToLrcs(lrcs_host, worker_id,
                                                   std::chrono::seconds(timeout_seconds));
    if (server == nullptr) {
      Fail(std::string("tessera_connect_to_lrcs: no LRCS of ") + lrcs_host + " took worker " +
           std::to_string(worker_id) + " within " + std::to_string(timeout_seconds) + " s");
      return static_cast<tessera_client*>(nullptr);
    }
    auto client = std::make_unique<tessera_client>();
    client->server = std::move(server);
    return client.release();
  });
}

tessera_client* tessera_use_grcs(MPI_Comm parent, int grcs_rank, int32_t worker_id) {
  return Guarded("tessera_use_grcs", static_cast<tessera_client*>(nullptr), [&] {
    auto server = RasterCacheClient::UseGrcs(parent, grcs_rank, worker_id);
    if (server == nullptr) {
      Fail("tessera_use_grcs: the GRCS cannot be used");
      return static_cast<tessera_client*>(nullptr);
    }
    auto client = std::make_unique<tessera_client>();
    client->server = std::move(server);
    return client.release();
  });
}

void tessera_client_free(tessera_client* client) {
  Guarded("tessera_client_free", 0, [&] {
    delete client;
    return 0;
  });
}

int32_t tessera_acquire(tessera_client* client, const char* key, int32_t job_id, int32_t surface,
                        int32_t xobj_num) {
  if (key == nullptr) {
    Fail("tessera_acquire: no key");
    return -1;
  }
  return Guarded("tessera_acquire", -1, [&] {
    // The request carries the key whole or not at all: a key cut short
    // would name other segments and files than the worker's, or another
    // raster.
    const std::size_t length = std::strlen(key);
    if (length == 0 || length >= tessera::kKeyHashSize) {
      Fail("tessera_acquire: a key has 1 to " + std::to_string(tessera::kKeyHashSize - 1) +
           " characters, not " + std::to_string(length));
      return -1;
    }
    if (client == nullptr) {
      Fail("tessera_acquire: no client");
      return -1;
    }
    client->request = client->server->MakeRequest(key, job_id, surface, xobj_num);
    client->started = true;
    return client->server->Acquire(client->request);
  });
}

namespace {

// The object's requests go on; false, with the error, when none began.
bool Started(tessera_client* client, const char* what) {
  if (client != nullptr && client->started) return true;
  Fail(what, "no tessera_acquire before it");
  return false;
}

}  // namespace

int32_t tessera_commit(tessera_client* client, uint64_t raster_size) {
  if (!Started(client, "tessera_commit")) return -1;
  return Guarded("tessera_commit", -1, [&] { return client->server->Commit(client->request, raster_size); });
}

namespace {

// 0 when the record just sent reached the server; else -1, with the error:
// a failed send loses the server, and a lost one is sent nothing.
int Delivered(tessera_client* client, const char* what, const char* request) {
  if (!client->server->serverLost()) return 0;
  Fail(what, (std::string("the server is lost; the ") + request + " did not reach it").c_str());
  return -1;
}

}  // namespace

int32_t tessera_create(tessera_client* client, int answered) {
  if (!Started(client, "tessera_create")) return -1;
  return Guarded("tessera_create", -1, [&] {
    const std::int32_t answer = client->server->Create(client->request, answered != 0);
    // Unanswered, the CREATE has only its send to report.
    return answered != 0 ? answer : Delivered(client, "tessera_create", "CREATE");
  });
}

int tessera_abort(tessera_client* client) {
  if (!Started(client, "tessera_abort")) return -1;
  return Guarded("tessera_abort", -1, [&] {
    client->server->Abort(client->request);
    return Delivered(client, "tessera_abort", "ABORT");
  });
}

int64_t tessera_wait_micros(const tessera_client* client) {
  return client == nullptr ? 0 : client->server->waitMicros();
}

int64_t tessera_take_slowest_micros(tessera_client* client) {
  return client == nullptr ? 0 : client->server->TakeSlowestMicros();
}

tessera_raster* tessera_raster_new(const tessera_raster_shape* shape) {
  if (shape == nullptr) {
    Fail("tessera_raster_new: no shape");
    return nullptr;
  }
  return Guarded("tessera_raster_new", static_cast<tessera_raster*>(nullptr), [&] {
    tessera::RasterMetadata metadata{};
    metadata.lineBytes = shape->line_bytes;
    metadata.lineCount = shape->line_count;
    metadata.mpaBytes = shape->mpa_bytes;
    metadata.mpaPerLine = shape->mpa_per_line;
    metadata.singleLine = shape->single_line;
    metadata.entryCount = shape->entry_count;
    const tessera::RasterLengths lengths = tessera::DeriveLengths(metadata);
    if (lengths.wrapped) {
      Fail("tessera_raster_new: the shape's lengths pass 4 GiB");
      return static_cast<tessera_raster*>(nullptr);
    }
    return new tessera_raster{RasterData::Shaped(metadata)};
  });
}

void tessera_raster_free(tessera_raster* raster) { delete raster; }

const uint8_t* tessera_raster_part_const(const tessera_raster* raster, int part, size_t* size) {
  const std::vector<std::uint8_t>* bytes = nullptr;
  if (raster != nullptr) {
    if (part == TESSERA_PART_BLOCK) bytes = &raster->data.block;
    if (part == TESSERA_PART_RASTER) bytes = &raster->data.raster;
    if (part == TESSERA_PART_MPA) bytes = &raster->data.mpa;
  }
  if (bytes == nullptr) {
    Fail("tessera_raster_part: no raster, or no such part");
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = bytes->size();
  return bytes->data();
}

uint8_t* tessera_raster_part(tessera_raster* raster, int part, size_t* size) {
  return const_cast<uint8_t*>(tessera_raster_part_const(raster, part, size));
}

tessera_stored* tessera_store_in_shared_memory(const char* key, const tessera_raster* raster) {
  if (key == nullptr || raster == nullptr) {
    Fail("tessera_store_in_shared_memory: no key or no raster");
    return nullptr;
  }
  return Guarded("tessera_store_in_shared_memory", static_cast<tessera_stored*>(nullptr), [&] {
    auto segments = StoredSegments::StoreInSharedMemory(key, raster->data);
    if (segments == nullptr) {
      Fail(std::string("tessera_store_in_shared_memory: the segments of ") + key + " cannot be made");
      return static_cast<tessera_stored*>(nullptr);
    }
    return new tessera_stored{std::move(segments)};
  });
}

void tessera_stored_free(tessera_stored* stored) {
  Guarded("tessera_stored_free", 0, [&] {
    delete stored;
    return 0;
  });
}

tessera_raster* tessera_read_from_shared_memory(const char* key) {
  if (key == nullptr) {
    Fail("tessera_read_from_shared_memory: no key");
    return nullptr;
  }
  return Guarded("tessera_read_from_shared_memory", static_cast<tessera_raster*>(nullptr),
                 [&] { return new tessera_raster{tessera::client::ReadFromSharedMemory(key)}; });
}

int tessera_write_raster_files(const char* directory, const char* key, const tessera_raster* raster) {
  if (directory == nullptr || key == nullptr || raster == nullptr) {
    Fail("tessera_write_raster_files: no directory, key or raster");
    return 0;
  }
  return Guarded("tessera_write_raster_files", 0, [&] {
    std::string failedName;
    if (tessera::client::WriteRasterFiles(directory, key, raster->data, &failedName)) return 1;
    const int error = errno;
    // The file it failed at on a line of its own: an unfinished name, or a
    // name somebody else's file holds.
    Fail(std::string("tessera_write_raster_files: the files of ") + key + " cannot be written in " +
         directory + (failedName.empty() ? "" : "\n" + failedName + ": " + std::strerror(error)));
    return 0;
  });
}

tessera_raster* tessera_read_raster_files(const char* directory, const char* key) {
  if (directory == nullptr || key == nullptr) {
    Fail("tessera_read_raster_files: no directory or key");
    return nullptr;
  }
  return Guarded("tessera_read_raster_files", static_cast<tessera_raster*>(nullptr), [&] {
    auto raster = std::make_unique<tessera_raster>();
    if (!tessera::client::ReadRasterFiles(directory, key, &raster->data)) {
      Fail(std::string("tessera_read_raster_files: the files of ") + key + " cannot be read in " +
           directory);
      return static_cast<tessera_raster*>(nullptr);
    }
    return raster.release();
  });
}

int tessera_recv_gently(void* buffer, int count, MPI_Datatype type, int source, int tag,
                        MPI_Comm comm, MPI_Status* status) {
  return tessera::RecvGently(buffer, count, type, source, tag, comm, status);
}

}  // extern "C"
