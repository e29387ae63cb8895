#include "text_layer.h"

// The layer's writer is not built yet: pages get no hidden text.
void write_text_layer(FILE *)
{
}
