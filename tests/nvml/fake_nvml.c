/* A stand-in for NVIDIA's management library (libnvidia-ml.so.1) with the calls the server makes,
 * driven by environment variables:
 *   FAKE_NVML_INIT     status nvmlInit_v2 answers (default 0, success), or "@<file>" to read it
 *                      from that file at every call
 *   FAKE_NVML_DEVICES  the devices, or "@<file>" to read them from that file at every call:
 *                      "name|total bytes|used bytes|gpu util|temp" separated by ";". A field "!"
 *                      fails its call (total or used: the memory call), a device "!" its handle
 *                      call, and the whole list "!" the count. Empty: no device.
 *   FAKE_NVML_CALLS    a file that gets one line per call made, with the call's name
 *   FAKE_NVML_INIT_SLEEP  seconds nvmlInit_v2 takes before answering (a driver in a bad state)
 *   FAKE_NVML_HANG     a file: while it exists, nvmlDeviceGetName does not answer (a device call
 *                      stuck in the driver); it answers once the file is gone
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define OK 0
#define INVALID_ARGUMENT 2
#define NOT_SUPPORTED 3
#define NO_PERMISSION 4
#define INSUFFICIENT_SIZE 7
#define UNKNOWN 999

typedef struct device_st* device_t;
typedef struct {
  unsigned long long total, free, used;
} memory_t;
typedef struct {
  unsigned int gpu, memory;
} utilization_t;

static void record(const char* call) {
  const char* path = getenv("FAKE_NVML_CALLS");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  char line[128];
  int n = snprintf(line, sizeof line, "%s\n", call);
  if (write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

/* The device list as text, into buf; 0 when there is none to read. */
static int devices(char* buf, size_t size) {
  const char* spec = getenv("FAKE_NVML_DEVICES");
  if (!spec) spec = "";
  if (spec[0] != '@') {
    snprintf(buf, size, "%s", spec);
    return 1;
  }
  FILE* f = fopen(spec + 1, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[n] = '\0';
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  return 1;
}

/* Device `index`'s five fields (pointers into buf); the count of devices, -1 for a failing count. */
static int lookup(char* buf, size_t size, unsigned index, char* fields[5]) {
  if (!devices(buf, size) || strcmp(buf, "!") == 0) return -1;
  if (buf[0] == '\0') return 0;
  int count = 0;
  char* rest = buf;
  for (;;) {
    char* end = strchr(rest, ';');
    if (end) *end = '\0';
    if ((unsigned)count == index && fields) {
      for (int i = 0; i < 5; i++) fields[i] = (char*)"!";
      if (strcmp(rest, "!") == 0) fields[0] = NULL; /* the handle fails */
      char* f = rest;
      for (int i = 0; i < 5 && f && fields[0]; i++) {
        char* bar = strchr(f, '|');
        if (bar) *bar = '\0';
        fields[i] = f;
        f = bar ? bar + 1 : NULL;
      }
    }
    count++;
    if (!end) break;
    rest = end + 1;
  }
  return count;
}

static int failing(const char* field) { return strcmp(field, "!") == 0; }

/* The fields of the device behind a handle; 0 when it names none. */
static int deviceFields(device_t dev, char* buf, size_t size, char* fields[5]) {
  uintptr_t index = (uintptr_t)dev;
  if (index == 0) return 0;
  fields[0] = NULL;
  int count = lookup(buf, size, (unsigned)(index - 1), fields);
  return count > 0 && (unsigned)(index - 1) < (unsigned)count && fields[0] != NULL;
}

int nvmlInit_v2(void) {
  record("nvmlInit_v2");
  const char* pause = getenv("FAKE_NVML_INIT_SLEEP");
  if (pause && *pause) sleep((unsigned)atoi(pause));
  const char* s = getenv("FAKE_NVML_INIT");
  if (!s || !*s) return OK;
  if (s[0] != '@') return atoi(s);
  char status[32] = "";
  FILE* f = fopen(s + 1, "r");
  if (!f) return OK;
  size_t n = fread(status, 1, sizeof status - 1, f);
  fclose(f);
  status[n] = '\0';
  return atoi(status);
}

/* Blocks while the FAKE_NVML_HANG file exists. */
static void hangWhileAsked(void) {
  const char* flag = getenv("FAKE_NVML_HANG");
  if (!flag || !*flag) return;
  while (access(flag, F_OK) == 0) usleep(20000);
}

int nvmlShutdown(void) {
  record("nvmlShutdown");
  return OK;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
  record("nvmlDeviceGetCount_v2");
  char buf[4096];
  int n = lookup(buf, sizeof buf, (unsigned)-1, NULL);
  if (n < 0) return UNKNOWN;
  *count = (unsigned)n;
  return OK;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, device_t* dev) {
  record("nvmlDeviceGetHandleByIndex_v2");
  char buf[4096];
  char* fields[5] = {NULL};
  int n = lookup(buf, sizeof buf, index, fields);
  if (n < 0 || index >= (unsigned)n) return INVALID_ARGUMENT;
  if (!fields[0]) return NO_PERMISSION;
  *dev = (device_t)(uintptr_t)(index + 1);
  return OK;
}

int nvmlDeviceGetName(device_t dev, char* name, unsigned int length) {
  record("nvmlDeviceGetName");
  hangWhileAsked();
  char buf[4096];
  char* f[5];
  if (!deviceFields(dev, buf, sizeof buf, f)) return INVALID_ARGUMENT;
  if (failing(f[0])) return NOT_SUPPORTED;
  if (strlen(f[0]) + 1 > length) return INSUFFICIENT_SIZE;
  memcpy(name, f[0], strlen(f[0]) + 1);
  return OK;
}

int nvmlDeviceGetMemoryInfo(device_t dev, memory_t* memory) {
  record("nvmlDeviceGetMemoryInfo");
  char buf[4096];
  char* f[5];
  if (!deviceFields(dev, buf, sizeof buf, f)) return INVALID_ARGUMENT;
  if (failing(f[1]) || failing(f[2])) return NOT_SUPPORTED;
  memory->total = strtoull(f[1], NULL, 10);
  memory->used = strtoull(f[2], NULL, 10);
  memory->free = memory->total > memory->used ? memory->total - memory->used : 0;
  return OK;
}

int nvmlDeviceGetUtilizationRates(device_t dev, utilization_t* util) {
  record("nvmlDeviceGetUtilizationRates");
  char buf[4096];
  char* f[5];
  if (!deviceFields(dev, buf, sizeof buf, f)) return INVALID_ARGUMENT;
  if (failing(f[3])) return NOT_SUPPORTED;
  util->gpu = (unsigned)strtoul(f[3], NULL, 10);
  util->memory = 0;
  return OK;
}

int nvmlDeviceGetTemperature(device_t dev, int sensor, unsigned int* temp) {
  record("nvmlDeviceGetTemperature");
  char buf[4096];
  char* f[5];
  if (!deviceFields(dev, buf, sizeof buf, f) || sensor != 0) return INVALID_ARGUMENT;
  if (failing(f[4])) return NOT_SUPPORTED;
  *temp = (unsigned)strtoul(f[4], NULL, 10);
  return OK;
}

const char* nvmlErrorString(int status) {
  switch (status) {
    case OK: return "stand-in success";
    case INVALID_ARGUMENT: return "stand-in invalid argument";
    case NOT_SUPPORTED: return "stand-in not supported";
    case NO_PERMISSION: return "stand-in no permission";
    case INSUFFICIENT_SIZE: return "stand-in buffer too small";
    case 9: return "stand-in driver not loaded";
    case UNKNOWN: return "stand-in unknown error";
    default: return "stand-in other error";
  }
}
