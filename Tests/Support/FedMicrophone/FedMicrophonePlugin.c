/* An ALSA capture device for the desktop tests: it plays a file of 16 kHz mono 16-bit samples (then
 * silence) at the real rate, clocked by the monotonic clock, from the start of the file at every
 * opening. Each start of the device appends its monotonic time in nanoseconds as a line to
 * "<samples>.starts", so a test knows when a recording began. Configured as
 *     pcm_type.fedmic { lib "<this library>" }
 *     pcm.name { type fedmic; file "<samples>" }
 * By default the device forgives a late reader (its buffer holds half a second at least, and its clock
 * waits for a reader a whole buffer behind), so that the tests hear every sample on a slow machine.
 * With "overrun true" it is a sound card instead: its buffer is as small as the reader asks, a reader
 * that falls a whole buffer behind gets an overrun, and after the restart the device plays what the
 * file holds at that moment; what it played meanwhile is lost. With "first_open_delay <ms>" the first
 * opening in a process takes that long, as a sound system that is slow to get ready.
 */
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

enum { kRate = 16000 };

/* The library stays loaded for the life of the process (ALSA keeps the plugins it has opened). */
static int openedInThisProcess = 0;

typedef struct {
    snd_pcm_ioplug_t io;
    int16_t* samples;
    size_t count;
    size_t played;             /* frames handed to the application since opening */
    uint64_t reported;         /* frames the device has captured since its start */
    struct timespec started;   /* when the device's clock began, moved on while the reader is away */
    int timer;
    char* startsPath;
    int overrun;               /* a sound card's behaviour: a late reader loses audio */
    int opened;                /* the device has started since opening */
    struct timespec origin;    /* its first start since opening: the file's time 0 */
} FedMicrophone;

static uint64_t nanoseconds(const struct timespec* t) { return (uint64_t)t->tv_sec * 1000000000u + (uint64_t)t->tv_nsec; }

static int fedStart(snd_pcm_ioplug_t* io) {
    FedMicrophone* mic = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &mic->started);
    mic->reported = 0;
    if (!mic->opened) {
        mic->opened = 1;
        mic->origin = mic->started;
    } else if (mic->overrun) {
        /* The file went on playing while the device stood: it resumes at the present. */
        mic->played = (size_t)((nanoseconds(&mic->started) - nanoseconds(&mic->origin)) * kRate / 1000000000u);
    }
    FILE* starts = fopen(mic->startsPath, "a");
    if (starts) {
        fprintf(starts, "%llu\n", (unsigned long long)nanoseconds(&mic->started));
        fclose(starts);
    }
    /* Wake the reader once a period. */
    const uint64_t period = (uint64_t)io->period_size * 1000000000u / kRate;
    struct itimerspec every = {{(time_t)(period / 1000000000u), (long)(period % 1000000000u)},
                               {(time_t)(period / 1000000000u), (long)(period % 1000000000u)}};
    return timerfd_settime(mic->timer, 0, &every, NULL) == 0 ? 0 : -errno;
}

static int fedStop(snd_pcm_ioplug_t* io) {
    FedMicrophone* mic = io->private_data;
    struct itimerspec never = {{0, 0}, {0, 0}};
    timerfd_settime(mic->timer, 0, &never, NULL);
    return 0;
}

/* Frames the device has played since its start. */
static uint64_t elapsedFrames(const FedMicrophone* mic) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (nanoseconds(&now) - nanoseconds(&mic->started)) * kRate / 1000000000u;
}

/* A full buffer counts as an overrun already: the position is told modulo the buffer. */
static int overran(const snd_pcm_ioplug_t* io, uint64_t elapsed) {
    const FedMicrophone* mic = io->private_data;
    if (!mic->overrun) return 0;
    if (io->state == SND_PCM_STATE_XRUN) return 1;
    return io->state == SND_PCM_STATE_RUNNING && elapsed >= (uint64_t)io->appl_ptr + io->buffer_size;
}

static snd_pcm_sframes_t fedPointer(snd_pcm_ioplug_t* io) {
    FedMicrophone* mic = io->private_data;
    uint64_t elapsed = elapsedFrames(mic);
    if (overran(io, elapsed)) return -EPIPE;
    /* A reader that fell a whole buffer behind (a stalled machine) would lose audio: the clock waits
     * for it instead, so every sample of the file is heard once. */
    const uint64_t limit = (uint64_t)io->appl_ptr + io->buffer_size - 1;
    if (elapsed > limit && limit >= mic->reported) {
        const uint64_t late = (elapsed - limit) * 1000000000u / kRate;
        const uint64_t moved = nanoseconds(&mic->started) + late;
        mic->started.tv_sec = (time_t)(moved / 1000000000u);
        mic->started.tv_nsec = (long)(moved % 1000000000u);
        elapsed = limit;
    }
    if (elapsed > mic->reported) mic->reported = elapsed;
    return (snd_pcm_sframes_t)(mic->reported % io->buffer_size);
}

static snd_pcm_sframes_t fedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                     snd_pcm_uframes_t size) {
    FedMicrophone* mic = io->private_data;
    char* base = (char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    const size_t step = areas[0].step / 8;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        const int16_t value = mic->played < mic->count ? mic->samples[mic->played] : 0;
        memcpy(base + i * step, &value, sizeof value);
        ++mic->played;
    }
    return (snd_pcm_sframes_t)size;
}

static int fedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    FedMicrophone* mic = io->private_data;
    (void)nfds;
    uint64_t ticks;
    if (read(mic->timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN) return -errno;
    /* As a sound card's descriptor, an overrun wakes the reader with an error. */
    *revents = overran(io, elapsedFrames(mic)) ? POLLERR : pfd[0].revents & POLLIN;
    return 0;
}

static int fedClose(snd_pcm_ioplug_t* io) {
    FedMicrophone* mic = io->private_data;
    close(mic->timer);
    free(mic->startsPath);
    free(mic->samples);
    free(mic);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = fedStart,
    .stop = fedStop,
    .pointer = fedPointer,
    .transfer = fedTransfer,
    .close = fedClose,
    .poll_revents = fedPollRevents,
};

static int readSamples(const char* path, FedMicrophone* mic) {
    FILE* file = fopen(path, "rb");
    if (!file) return -errno;
    fseek(file, 0, SEEK_END);
    const long bytes = ftell(file);
    fseek(file, 0, SEEK_SET);
    mic->count = bytes > 0 ? (size_t)bytes / 2 : 0;
    mic->samples = malloc(mic->count * 2 + 2);
    const size_t got = mic->samples ? fread(mic->samples, 2, mic->count, file) : 0;
    fclose(file);
    if (!mic->samples) return -ENOMEM;
    mic->count = got;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(fedmic) {
    (void)root;
    const char* path = NULL;
    int overrun = 0;
    long firstOpenDelay = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "file") == 0 && snd_config_get_string(entry, &path) >= 0) continue;
        if (strcmp(id, "first_open_delay") == 0) {
            if (snd_config_get_integer(entry, &firstOpenDelay) < 0 || firstOpenDelay < 0) {
                SNDERR("Invalid value for first_open_delay");
                return -EINVAL;
            }
            continue;
        }
        if (strcmp(id, "overrun") == 0) {
            overrun = snd_config_get_bool(entry);
            if (overrun < 0) {
                SNDERR("Invalid value for overrun");
                return overrun;
            }
            continue;
        }
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (!path) {
        SNDERR("No file given");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    if (!openedInThisProcess && firstOpenDelay > 0) {
        const struct timespec delay = {firstOpenDelay / 1000, (firstOpenDelay % 1000) * 1000000};
        nanosleep(&delay, NULL);
    }
    openedInThisProcess = 1;

    FedMicrophone* mic = calloc(1, sizeof *mic);
    if (!mic) return -ENOMEM;
    int error = readSamples(path, mic);
    if (error < 0) {
        free(mic);
        return error;
    }
    mic->overrun = overrun;
    mic->startsPath = malloc(strlen(path) + sizeof ".starts");
    if (mic->startsPath) sprintf(mic->startsPath, "%s.starts", path);
    mic->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (mic->timer < 0 || !mic->startsPath) {
        error = mic->timer < 0 ? -errno : -ENOMEM;
        if (mic->timer >= 0) close(mic->timer);
        free(mic->startsPath);
        free(mic->samples);
        free(mic);
        return error;
    }
    mic->io.version = SND_PCM_IOPLUG_VERSION;
    mic->io.name = "Fed microphone";
    mic->io.callback = &callbacks;
    mic->io.private_data = mic;
    mic->io.poll_fd = mic->timer;
    mic->io.poll_events = POLLIN;
    mic->io.mmap_rw = 0;
    error = snd_pcm_ioplug_create(&mic->io, name, stream, mode);
    if (error < 0) {
        close(mic->timer);
        free(mic->startsPath);
        free(mic->samples);
        free(mic);
        return error;
    }
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
    if ((error = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate)) < 0 ||
        /* Periods of 10 ms at most, as a sound card's, in a buffer of half a second at least unless the
         * device overruns: a reader held up by a busy machine still hears every sample in time. */
        (error = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 320)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, overrun ? 128 : kRate,
                                                 1024 * 1024)) < 0) {
        snd_pcm_ioplug_delete(&mic->io);
        return error;
    }
    *pcmp = mic->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(fedmic)
