/* Whether a hello's sealed session block carries nothing but zero after its flag. A client that
 * pads so sends the same bytes for every connection to a target, or for every ping: such hellos
 * cannot be told from their replays and must never be taken for them. Ours pads at random. */
#ifndef SERVER_HELLO_PADDING_H_
#define SERVER_HELLO_PADDING_H_

#include <stdint.h>

#include "doze/hello.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `block`: the 96 sealed bytes, opened with `key`. 0 when it does not open. */
int server_hello_padding_is_zero(const uint8_t block[DOZE_HELLO_SESSION_BLOCK_SIZE],
                                 const uint8_t* key);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_HELLO_PADDING_H_ */
