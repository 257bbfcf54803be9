/* lowvox seeded packet-loss model: which coded blocks a simulated channel loses.
 *
 * A two-state burst channel (Gilbert model) driven by the splitmix64 generator, so that the same
 * percent, mean burst length and seed lose the same blocks in every program and on every build:
 * `lowvox decode --packet-loss P --burst B --seed S`, the web page and the JavaScript API all use
 * this model. The model is described in docs/loss-model.md.
 *
 *   LowvoxLossModel loss;
 *   lowvox_loss_init(&loss, 10.0, 3.0, 1);      10 % of the blocks, bursts of 3 on average
 *   for each block: if (lowvox_loss_next(&loss)) treat the block as lost
 *
 * The record is the caller's (no allocation); its members are the model's state and are not
 * meant to be read or set directly.
 */
#ifndef LOWVOX_LOSS_H
#define LOWVOX_LOSS_H

#include <stdint.h>

#include "lowvox/lowvox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LowvoxLossModel {
  uint64_t generator; /* splitmix64 state, starts at the seed */
  uint64_t enter;     /* threshold of a 32-bit draw: a burst starts when draw < enter */
  uint64_t leave;     /* threshold: a burst ends when draw < leave */
  uint64_t first;     /* threshold of the first block: lost when draw < first */
  int32_t lost;       /* 1 while in a burst */
  int32_t blocks;     /* 0 before the first block, 1 after */
} LowvoxLossModel;

/* Sets up the model: `percent` (0..100) of the blocks lost in the long run, in bursts of
 * `meanBurst` (>= 1) blocks on average; the same seed gives the same pattern. When the percent
 * cannot be reached with bursts that short (above meanBurst / (meanBurst + 1) of the blocks), the
 * bursts are lengthened to reach it. Returns LOWVOX_OK, or LOWVOX_ERR_BAD_ARG for a null model or
 * a value out of range (the model is then left unchanged). */
LOWVOX_EXPORT int lowvox_loss_init(LowvoxLossModel* model, double percent, double meanBurst,
                                   uint64_t seed);
/* Whether the next block is lost: 1 lost, 0 arrives; LOWVOX_ERR_BAD_ARG for a null model. Each
 * call draws one number from the generator. */
LOWVOX_EXPORT int lowvox_loss_next(LowvoxLossModel* model);
/* The next `count` blocks at once: lost[i] is set to 1 or 0 as lowvox_loss_next would give.
 * Returns how many of them are lost, or LOWVOX_ERR_BAD_ARG. */
LOWVOX_EXPORT int lowvox_loss_fill(LowvoxLossModel* model, uint8_t* lost, int count);

#ifdef __cplusplus
}
#endif

#endif /* LOWVOX_LOSS_H */
