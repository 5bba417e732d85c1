/* jackrec - plays two raw binary32 files into Pd's JACK inputs and records
   Pd's two outputs, in the same process cycles.

     jackrec PREFIX IN1 IN2 OUT1 OUT2 LENGTH DEADLINE
     jackrec wait DEADLINE     (exits 0 once the server takes a client)

   PREFIX names Pd's JACK client ("pure_data"): its ports PREFIX:input_1,
   _2 and PREFIX:output_1, _2, _3.  The server is JACK_DEFAULT_SERVER's
   (never started by us: JACK_NO_START_SERVER).  Pd's third output carries
   a constant 1 ([sig~ 1]): it turns non-zero once Pd's DSP chain runs, and
   only from the cycle after that does jackrec play the inputs (zeros after
   their end) and record LENGTH samples of each output, from that same
   cycle on.  Everything waits for a condition (the server, Pd's ports, the
   first non-zero sample of the third output, the recording's length) with
   one DEADLINE in seconds for the whole run.

   Prints "period P", "xruns N" (the server's xruns while it played and
   recorded) and exits 0 when the recording is complete; 1 with a reason
   otherwise.  The recordings hold raw binary32 in the machine's order. */

#include <errno.h>
#include <jack/jack.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { WAITING, PLAYING, DONE };

static jack_port_t *to_pd[2], *from_pd[3];
static float *input[2], *recording[2];
static long input_length[2], length;
static atomic_long played;          /* samples since the first cycle of PLAYING */
static atomic_int state = WAITING;
static atomic_int xruns;            /* while PLAYING */

static int process(jack_nframes_t n, void *arg)
{
    (void)arg;
    float *out[2], *in[3];
    for (int c = 0; c < 2; c++)
        out[c] = jack_port_get_buffer(to_pd[c], n);
    for (int c = 0; c < 3; c++)
        in[c] = jack_port_get_buffer(from_pd[c], n);
    int s = atomic_load(&state);
    if (s == WAITING)
    {
        memset(out[0], 0, n * sizeof(float));
        memset(out[1], 0, n * sizeof(float));
        for (jack_nframes_t i = 0; i < n; i++)
            if (in[2][i] != 0)
            {
                atomic_store(&state, PLAYING);
                break;
            }
        return 0;
    }
    if (s == DONE)
    {
        memset(out[0], 0, n * sizeof(float));
        memset(out[1], 0, n * sizeof(float));
        return 0;
    }
    for (jack_nframes_t i = 0; i < n; i++)
    {
        long k = atomic_load(&played) + (long)i;
        for (int c = 0; c < 2; c++)
        {
            out[c][i] = k < input_length[c] ? input[c][k] : 0.0f;
            if (k < length)
                memcpy(&recording[c][k], &in[c][i], sizeof(float));
        }
    }
    if (atomic_fetch_add(&played, (long)n) + (long)n >= length)
        atomic_store(&state, DONE);
    return 0;
}

static int on_xrun(void *arg)
{
    (void)arg;
    if (atomic_load(&state) == PLAYING)
        atomic_fetch_add(&xruns, 1);
    return 0;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

/* a short pause between looks at a condition (never a wait for one) */
static void pause_briefly(void)
{
    struct timespec t = {0, 5 * 1000 * 1000};
    nanosleep(&t, NULL);
}

static float *load(const char *path, long *count)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    float *v = malloc(bytes > 0 ? (size_t)bytes : 1);
    *count = bytes / (long)sizeof(float);
    if (!v || fread(v, sizeof(float), (size_t)*count, f) != (size_t)*count)
    {
        fclose(f);
        free(v);
        return NULL;
    }
    fclose(f);
    return v;
}

static int save(const char *path, const float *v, long count)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    int ok = fwrite(v, sizeof(float), (size_t)count, f) == (size_t)count;
    return fclose(f) == 0 && ok;
}

static int give_up(const char *why)
{
    printf("jackrec: %s\n", why);
    return 1;
}

static jack_client_t *open_client(double deadline)
{
    jack_client_t *client;
    jack_status_t status;
    while (!(client = jack_client_open("jackrec", JackNoStartServer, &status)) && now() <= deadline)
        pause_briefly();
    return client;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "wait") == 0)
    {
        jack_client_t *client = open_client(now() + atof(argv[2]));
        if (!client)
            return give_up("the JACK server did not answer before the deadline");
        fflush(stdout);
        _exit(0);
    }
    if (argc != 8)
    {
        fprintf(stderr, "usage: jackrec PREFIX IN1 IN2 OUT1 OUT2 LENGTH DEADLINE | wait DEADLINE\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *prefix = argv[1];
    length = atol(argv[6]);
    double deadline = now() + atof(argv[7]);
    for (int c = 0; c < 2; c++)
    {
        input[c] = load(argv[2 + c], &input_length[c]);
        recording[c] = calloc((size_t)length, sizeof(float));
        if (!input[c] || !recording[c])
            return give_up("cannot read the inputs");
    }

    /* the server is started by whoever runs us: wait for it to answer */
    jack_client_t *client = open_client(deadline);
    if (!client)
        return give_up("the JACK server did not answer before the deadline");
    static const char *names[] = {"to_pd_1", "to_pd_2", "from_pd_1", "from_pd_2", "from_pd_3"};
    for (int c = 0; c < 2; c++)
        to_pd[c] = jack_port_register(client, names[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    for (int c = 0; c < 3; c++)
        from_pd[c] = jack_port_register(client, names[2 + c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!to_pd[0] || !to_pd[1] || !from_pd[0] || !from_pd[1] || !from_pd[2])
        return give_up("cannot register our ports");
    jack_set_process_callback(client, process, NULL);
    jack_set_xrun_callback(client, on_xrun, NULL);
    if (jack_activate(client))
        return give_up("cannot activate the client");
    printf("period %u\n", jack_get_buffer_size(client));

    /* Pd registers its ports when its DSP is switched on */
    char pd_in[2][256], pd_out[3][256];
    for (int c = 0; c < 2; c++)
        snprintf(pd_in[c], sizeof pd_in[c], "%s:input_%d", prefix, c + 1);
    for (int c = 0; c < 3; c++)
        snprintf(pd_out[c], sizeof pd_out[c], "%s:output_%d", prefix, c + 1);
    for (;;)
    {
        int found = 1;
        for (int c = 0; c < 2; c++)
            found = found && jack_port_by_name(client, pd_in[c]);
        for (int c = 0; c < 3; c++)
            found = found && jack_port_by_name(client, pd_out[c]);
        if (found)
            break;
        if (now() > deadline)
            return give_up("Pd's ports did not appear before the deadline");
        pause_briefly();
    }
    /* and can be connected once its client is active */
    for (int c = 0; c < 5; c++)
    {
        const char *from = c < 2 ? jack_port_name(to_pd[c]) : pd_out[c - 2];
        const char *to = c < 2 ? pd_in[c] : jack_port_name(from_pd[c - 2]);
        int rc;
        while ((rc = jack_connect(client, from, to)) != 0 && rc != EEXIST)
        {
            if (now() > deadline)
                return give_up("Pd's ports could not be connected before the deadline");
            pause_briefly();
        }
    }

    while (atomic_load(&state) != DONE)
    {
        if (now() > deadline)
        {
            printf("jackrec: %s before the deadline (%ld of %ld samples)\n",
                   atomic_load(&state) == WAITING ? "Pd's DSP did not start" : "the recording did not end",
                   atomic_load(&played), length);
            return 1;
        }
        pause_briefly();
    }
    printf("xruns %d\n", atomic_load(&xruns));
    for (int c = 0; c < 2; c++)
        if (!save(argv[4 + c], recording[c], length))
            return give_up("cannot write the recordings");
    /* No jack_client_close: libjack's can deadlock against its own
       notification thread (seen here, hung for minutes), and the server
       drops a client whose process has gone. */
    fflush(stdout);
    _exit(0);
}
