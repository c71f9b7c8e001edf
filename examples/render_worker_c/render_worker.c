/* A render worker written in C, built against the installed client package:
 *
 *   gcc -std=c11 render_worker.c -o MarblehearthCWorker \
 *       $(pkg-config --cflags --libs tessera-client)
 *
 * It does what the C++ example (../render_worker/) does: it takes its part
 * of each job's document from the reference controller, asks its server for
 * every object's raster, makes the ones it is first to ask for, reads and
 * checks the others, and reports per job. Its rasters are made-up bytes
 * derived from the key, so any worker can check what it reads.
 */
#define _POSIX_C_SOURCE 200809L /* gethostname */

#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "peers/worker_client/tessera_client.h"

/* The raster of `key`: 32 lines of 512 bytes and an MPA byte per line. */
static tessera_raster* Render(const char* key) {
  const tessera_raster_shape shape = {.line_bytes = 512, .line_count = 32, .mpa_bytes = 8,
                                      .mpa_per_line = 1};
  tessera_raster* raster = tessera_raster_new(&shape);
  if (raster == NULL) return NULL;
  uint32_t h = 2166136261u;
  for (const char* c = key; *c != '\0'; ++c) h = (h ^ (unsigned char)*c) * 16777619u;
  const int parts[2] = {TESSERA_PART_RASTER, TESSERA_PART_MPA};
  for (int p = 0; p < 2; ++p) {
    size_t size = 0;
    uint8_t* bytes = tessera_raster_part(raster, parts[p], &size);
    for (size_t i = 0; i < size; ++i) bytes[i] = (uint8_t)((h = h * 1103515245u + 12345u) >> 24);
  }
  return raster;
}

static int SameRaster(const tessera_raster* a, const tessera_raster* b) {
  for (int part = TESSERA_PART_BLOCK; part <= TESSERA_PART_MPA; ++part) {
    size_t na = 0, nb = 0;
    const uint8_t* pa = tessera_raster_part_const(a, part, &na);
    const uint8_t* pb = tessera_raster_part_const(b, part, &nb);
    if (na != nb || (na > 0 && memcmp(pa, pb, na) != 0)) return 0;
  }
  return 1;
}

struct Worker {
  tessera_job_assignment a;
  tessera_client* server;
  int memory;      /* rasters live in shared memory (an LRCS with bit 1) */
  const char* dir; /* else in this cache directory */
};

/* One object: made here, or read and checked. */
static void Place(struct Worker* w, const char* key, int32_t jobId, int32_t page, int32_t object,
                  tessera_job_report* report, char* made, size_t madeRoom) {
  int32_t code = tessera_acquire(w->server, key, jobId, page, object);
  const int mayMake = code == TESSERA_FIRSTOCCUR || code == TESSERA_CREATE || code == TESSERA_ABORT;
  if (mayMake) {
    tessera_raster* raster = Render(key);
    size_t rasterSize = 0, mpaSize = 0;
    tessera_raster_part(raster, TESSERA_PART_RASTER, &rasterSize);
    tessera_raster_part(raster, TESSERA_PART_MPA, &mpaSize);
    code = tessera_commit(w->server, rasterSize + mpaSize);
    if (code == TESSERA_CREATE) { /* ours to make: store it, then say it is made */
      tessera_stored* held = NULL; /* kept until CREATE is answered */
      int stored = 0;
      if (w->memory) {
        held = tessera_store_in_shared_memory(key, raster);
        stored = held != NULL;
      } else {
        stored = tessera_write_raster_files(w->dir, key, raster);
      }
      tessera_raster_free(raster);
      if (!stored) {
        fprintf(stderr, "MarblehearthCWorker: %s\n", tessera_last_error());
        tessera_abort(w->server); /* whoever waits for it is told at once */
        ++report->aborted;
        ++report->unstored;
        return;
      }
      tessera_create(w->server, w->memory);
      tessera_stored_free(held);
      ++report->made;
      if (strlen(made) + strlen(key) + 2 <= madeRoom) {
        strcat(made, key);
        strcat(made, "\n");
      }
      return;
    }
    tessera_raster_free(raster);
  }
  tessera_raster* read = NULL;
  if (code == TESSERA_ACQUIRE) {
    ++report->from_memory;
    read = tessera_read_from_shared_memory(key);
  } else if (code == TESSERA_ACQUIREFROMDISK) {
    ++report->from_disk;
    read = tessera_read_raster_files(w->dir, key);
  } else { /* ABORT: nobody makes it now; this page renders it alone */
    ++report->aborted;
    if (mayMake) ++report->refused;
    return;
  }
  tessera_raster* expected = Render(key);
  if (read == NULL || expected == NULL || !SameRaster(read, expected)) ++report->verify_failures;
  tessera_raster_free(read);
  tessera_raster_free(expected);
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm parent = MPI_COMM_NULL;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) {
    fputs("MarblehearthCWorker is started from a worker line of a Tessera job\n", stderr);
    MPI_Finalize();
    return 2;
  }
  MPI_Comm_set_errhandler(parent, MPI_ERRORS_RETURN);
  tessera_init();
  struct Worker w = {0};
  MPI_Recv(&w.a, sizeof(w.a), MPI_BYTE, 0, TESSERA_JOB_TAG_ASSIGNMENT, parent, MPI_STATUS_IGNORE);
  const tessera_job_assignment* a = &w.a;
  if (a->lrcs_number > 0) { /* the LRCS of this host, by its published service name */
    w.server = tessera_connect_to_lrcs(a->lrcs_host, a->worker_id, 120);
  } else if (a->lrcs_number == 0) { /* mode 4: the GRCS itself */
    w.server = tessera_use_grcs(parent, a->grcs_rank, a->worker_id);
  }
  if (w.server == NULL) fprintf(stderr, "MarblehearthCWorker: %s\n", tessera_last_error());
  w.memory = a->lrcs_number > 0 && (a->shared_rc_mode & 1) != 0;
  w.dir = a->lrcs_number > 0 ? a->local_dir : a->global_dir;

  tessera_job_hello hello = {.pid = (int32_t)getpid()};
  gethostname(hello.host, sizeof(hello.host) - 1);
  char* dot = strchr(hello.host, '.');
  if (dot != NULL) *dot = '\0';
  MPI_Send(&hello, sizeof(hello), MPI_BYTE, 0, TESSERA_JOB_TAG_HELLO, parent);
  int32_t jobs = 0; /* the last job to run; 0 when the start failed */
  tessera_recv_gently(&jobs, 1, MPI_INT, 0, TESSERA_JOB_TAG_START, parent, MPI_STATUS_IGNORE);
  static char made[1 << 16];
  for (int job = a->first_job > 1 ? a->first_job : 1; job <= jobs; ++job) {
    tessera_job_report report = {.worker_id = a->worker_id, .job_id = job};
    made[0] = '\0';
    const int64_t waitedBefore = tessera_wait_micros(w.server);
    for (int page = a->position; page < a->pages; page += a->worker_count) {
      for (int slot = 0; slot < a->objects_per_page; ++slot) {
        const int object = slot == 0 ? 0 : (page * 7 + slot * 13) % a->distinct_objects;
        char key[64];
        snprintf(key, sizeof(key), "cx%d-%d", a->seed, object);
        ++report.objects;
        if (w.server != NULL) {
          Place(&w, key, a->first_job_id + job - 1, page, object, &report, made, sizeof(made));
        } else {
          ++report.aborted;
        }
      }
      const int32_t done[2] = {job, page}; /* for the controller's progress line */
      MPI_Send(done, 2, MPI_INT, 0, TESSERA_JOB_TAG_PAGE_DONE, parent);
    }
    report.wait_micros = tessera_wait_micros(w.server) - waitedBefore;
    report.slowest_micros = tessera_take_slowest_micros(w.server);
    MPI_Send(&report, TESSERA_JOB_REPORT_WORDS, MPI_LONG_LONG, 0, TESSERA_JOB_TAG_REPORT, parent);
    MPI_Send(made, (int)strlen(made), MPI_CHAR, 0, TESSERA_JOB_TAG_MADE_KEYS, parent);
  }
  tessera_recv_gently(NULL, 0, MPI_BYTE, 0, TESSERA_JOB_TAG_RUN_OVER, parent, MPI_STATUS_IGNORE);
  tessera_client_free(w.server);
  tessera_finalize();
  MPI_Finalize();
  return 0;
}
