/* bryl~ multichannel signals: the channel bookkeeping of the host binding.

   Pd 0.54 and later can hand a signal object one signal of C channels.
   bryl~ then runs C models side by side, each exactly as a one-channel
   bryl~ would run it: channel 0 is the object's own x_model, channels 1 to
   C-1 live in memory this room allocates in the "dsp" method and frees with
   the object.  An older Pd never gets here: what it lacks is asked for once,
   at setup, and the object is then today's one-channel object. */

#ifndef BRYL_CHANNELS_H
#define BRYL_CHANNELS_H

#include "m_pd.h"

#include "bryl_model.h"

/* The models of channels 1 to C-1.  A channel's model goes on as long as
   every chain that ran had the channel.  Pd rebuilds the chain after every
   edit of a patch, so rewiring an input (disconnect, then connect) can make
   a chain that never runs a block, with the inlet unconnected in between:
   that one does not count. */
struct t_bryl_channels
{
    t_bryl_model *x_extra; /* x_alloc models, from getbytes; 0 before the first multichannel chain */
    int x_alloc;           /* models allocated */
    int x_used;            /* models the last chain that ran had: channels 1 to x_used */
    int x_sched;           /* models the chain scheduled now runs */
    int x_ran;             /* whether that chain has run a block (perform sets it) */
};

/* At setup: whether the running Pd has multichannel signals (its version,
   then signal_setmultiout looked up in the running host, never imported).
   Returns the class flag to add: CLASS_MULTICHANNEL, or 0. */
int bryl_channels_setup(void);

/* In the "dsp" method, with the object's {input, output} signals: the
   input's channel count, and the output made as wide (1 in a Pd without
   multichannel signals, whose output the host has allocated already). */
int bryl_channels_count(t_signal **sp);

/* Make room for nchans channels before they run: the channels that remain
   keep their models, new ones (those the last chain that ran did not have)
   start from the initial record.  Returns how
   many channels have a model (from 1 to nchans); if memory for the others
   cannot be had, the Pd window says so, naming the object, and they stay
   silent. */
int bryl_channels_prepare(t_bryl_channels *c, int nchans, void *owner);

/* The model of channel k >= 1 (k < the count prepare returned). */
inline t_bryl_model *bryl_channels_model(t_bryl_channels *c, int k)
{
    return &c->x_extra[k - 1];
}

/* With the object: give back the memory. */
void bryl_channels_free(t_bryl_channels *c);

#endif
