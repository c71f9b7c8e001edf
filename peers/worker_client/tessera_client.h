/* The worker client library for render workers written in C.
 *
 * The same client as peers/worker_client/raster_cache_client.h, for C: a
 * connection to the worker's server, one object's requests at a time
 * (ACQUIRE, then COMMIT, CREATE or ABORT as the answers say), the raster's
 * three parts in shared memory or in a cache directory, and the records a
 * worker of the reference controller exchanges with it.
 *
 * Nothing here throws or ends the process: a function that fails returns
 * NULL, 0 or a negative number, and tessera_last_error() says why (per
 * thread). One tessera_client per thread; MPI must be initialised, and
 * tessera_init() called once after MPI_Init.
 *
 *   gcc worker.c -o MarblehearthMyWorker $(pkg-config --cflags --libs tessera-client)
 */
#ifndef TESSERA_PEERS_WORKER_CLIENT_TESSERA_CLIENT_H_
#define TESSERA_PEERS_WORKER_CLIENT_TESSERA_CLIENT_H_

#include <mpi.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The server's answers (and the request codes of the same names). */
enum {
  TESSERA_CREATE = 0,          /* to ACQUIRE: make it; to COMMIT: it is yours to make */
  TESSERA_ACQUIRE = 1,         /* cached in shared memory: read it there */
  TESSERA_ACQUIREFROMDISK = 2, /* cached in the cache directory: read its files */
  TESSERA_FIRSTOCCUR = 3,      /* the first to ask: render it, then COMMIT */
  TESSERA_ABORT = 7            /* nobody makes it for you: render it alone */
};

/* The version of the library, "1.0.0". */
const char* tessera_version(void);
/* Why the last failed call of this thread failed. */
const char* tessera_last_error(void);

/* After MPI_Init: builds the request record's datatype. 0, or -1. */
int tessera_init(void);
/* Before MPI_Finalize: frees it. */
void tessera_finalize(void);

/* --- The connection ------------------------------------------------------ */

typedef struct tessera_client tessera_client;

/* Connects to the LRCS of `lrcs_host` (the controller's assignment names
 * it) as worker `worker_id`, waiting at most `timeout_seconds` for it. */
tessera_client* tessera_connect_to_lrcs(const char* lrcs_host, int32_t worker_id,
                                        int timeout_seconds);
/* Mode 4: the GRCS itself, rank `grcs_rank` of the parent's remote group. */
tessera_client* tessera_use_grcs(MPI_Comm parent, int grcs_rank, int32_t worker_id);
/* Disconnects (an LRCS waits for it at the end of the run) and frees. */
void tessera_client_free(tessera_client* client);

/* One object at a time. Each returns the server's answer, or -1.
 * tessera_acquire starts the object's requests; the others continue them.
 * A key has 1 to 35 characters (-1 otherwise). */
int32_t tessera_acquire(tessera_client* client, const char* key, int32_t job_id,
                        int32_t surface, int32_t xobj_num);
int32_t tessera_commit(tessera_client* client, uint64_t raster_size);
/* The raster is stored. `answered`: 1 where the server answers a CREATE
 * (an LRCS of a shared-memory mode), then the answer comes back; else 0,
 * and the result is 0 once the CREATE is sent, or -1 when it did not reach
 * the server (a failed send loses the server; a lost one is sent nothing). */
int32_t tessera_create(tessera_client* client, int answered);
/* The raster will not be made; whoever waits for it is told. 0 once the
 * ABORT is sent, or -1 (as for an unanswered CREATE). */
int tessera_abort(tessera_client* client);
/* Time spent waiting for the server's answers, in microseconds. */
int64_t tessera_wait_micros(const tessera_client* client);
/* The longest wait for one answer since the last call, in microseconds. */
int64_t tessera_take_slowest_micros(tessera_client* client);

/* --- Raster bytes ---------------------------------------------------------- */

typedef struct tessera_raster_shape {
  uint32_t line_bytes;
  uint32_t line_count;
  uint32_t mpa_bytes;
  uint8_t mpa_per_line;
  uint8_t single_line;
  uint32_t entry_count;
} tessera_raster_shape;

enum { TESSERA_PART_BLOCK = 0, TESSERA_PART_RASTER = 1, TESSERA_PART_MPA = 2 };

/* A raster's three parts: the metadata block, the raster and the MPA. */
typedef struct tessera_raster tessera_raster;

/* A raster of this shape, its bytes zero, its block holding the shape. */
tessera_raster* tessera_raster_new(const tessera_raster_shape* shape);
void tessera_raster_free(tessera_raster* raster);
/* A part's bytes and their count (TESSERA_PART_...). */
uint8_t* tessera_raster_part(tessera_raster* raster, int part, size_t* size);
const uint8_t* tessera_raster_part_const(const tessera_raster* raster, int part, size_t* size);

/* The maker's segments: made under the key's names and held until freed,
 * which must not be before the server has answered the raster's CREATE. */
typedef struct tessera_stored tessera_stored;
tessera_stored* tessera_store_in_shared_memory(const char* key, const tessera_raster* raster);
void tessera_stored_free(tessera_stored* stored);
/* A cached raster, read from shared memory (TESSERA_ACQUIRE). */
tessera_raster* tessera_read_from_shared_memory(const char* key);

/* The raster's files in a cache directory (its path ends with '/'). 1 when
 * written, or 0; the error's second line then names the file it failed at
 * (see WriteRasterFiles: anything but a file of this user's own under a
 * raster's name stays, and the write fails). */
int tessera_write_raster_files(const char* directory, const char* key,
                               const tessera_raster* raster);
/* A cached raster, read from its files (TESSERA_ACQUIREFROMDISK). */
tessera_raster* tessera_read_raster_files(const char* directory, const char* key);

/* --- Under the reference controller ----------------------------------------
 * What TesseraController and its workers exchange on the parent
 * intercommunicator (the controller is rank 0 of its remote group); see
 * the worker author's guide. */

enum {
  TESSERA_JOB_TAG_REPORT = 40,
  TESSERA_JOB_TAG_ASSIGNMENT = 41,
  TESSERA_JOB_TAG_MADE_KEYS = 42,
  TESSERA_JOB_TAG_CRASH_POINT = 43,
  TESSERA_JOB_TAG_RUN_OVER = 44,
  TESSERA_JOB_TAG_START = 46,
  TESSERA_JOB_TAG_HELLO = 47,
  TESSERA_JOB_TAG_PAGE_DONE = 48
};

/* Received as sizeof(tessera_job_assignment) MPI_BYTEs. */
typedef struct tessera_job_assignment {
  int32_t worker_id;
  int32_t position;
  int32_t worker_count;
  int32_t lrcs_number; /* 0: talk to the GRCS directly (mode 4) */
  int32_t grcs_rank;
  int32_t shared_rc_mode;
  int32_t pages;
  int32_t objects_per_page;
  int32_t distinct_objects;
  int32_t seed;
  int32_t render_micros;
  int32_t first_job;    /* a restarted worker goes on with the job it died in */
  int32_t first_job_id; /* the id job 1 has on the wire; job n's is first_job_id + n - 1 */
  int32_t crash_after_requests;
  char lrcs_host[100];
  char local_dir[260];
  char global_dir[260];
} tessera_job_assignment;

/* Sent as sizeof(tessera_job_hello) MPI_BYTEs. */
typedef struct tessera_job_hello {
  int32_t pid;
  char host[100];
} tessera_job_hello;

/* Sent per job as TESSERA_JOB_REPORT_WORDS MPI_LONG_LONGs. */
typedef struct tessera_job_report {
  int64_t worker_id;
  int64_t job_id;
  int64_t objects;
  int64_t made;
  int64_t from_memory;
  int64_t from_disk;
  int64_t aborted;
  int64_t remade;
  int64_t verify_failures;
  int64_t wait_micros;
  int64_t slowest_micros;
  int64_t refused;
  int64_t unstored;
  int64_t store_error;
} tessera_job_report;

enum { TESSERA_JOB_REPORT_WORDS = sizeof(tessera_job_report) / sizeof(int64_t) };

/* MPI_Recv without spinning a processor: sleeps between probes of longer
 * and longer pauses. For the start and the end of the run. */
int tessera_recv_gently(void* buffer, int count, MPI_Datatype type, int source, int tag,
                        MPI_Comm comm, MPI_Status* status);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_PEERS_WORKER_CLIENT_TESSERA_CLIENT_H_ */
