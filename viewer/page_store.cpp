#include "page_store.h"

PageImage *open_page_image(const char *) { return nullptr; }
void free_page_image(PageImage *) {}
uint8_t *render_view_raster(PageImage *, int32_t, int32_t, int32_t) { return nullptr; }
uint8_t *evict_far_row(PageImage *, int32_t, int32_t) { return nullptr; }
int read_image_row(PageImage *, uint8_t *, int32_t) { return -1; }
