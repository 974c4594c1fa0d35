#include "tcf_streams.h"

#include <string.h>

#include "tcf_alloc.h"

extern "C" int read_stream(InputStream *inp)
{
    return inp->read(inp);
}

extern "C" int peek_stream(InputStream *inp)
{
    return inp->peek(inp);
}

extern "C" void write_stream(OutputStream *out, int byte)
{
    out->write(out, byte);
}

extern "C" void write_block_stream(OutputStream *out, const char *bytes, size_t size)
{
    out->write_block(out, bytes, size);
}

extern "C" void write_string(OutputStream *out, const char *str)
{
    out->write_block(out, str, strlen(str));
}

extern "C" void write_stringz(OutputStream *out, const char *str)
{
    out->write_block(out, str, strlen(str));
    out->write(out, 0);
}

static void bao_reserve(ByteArrayOutputStream *b, size_t more)
{
    if (b->pos + more <= b->max)
        return;
    size_t max = b->max ? b->max : 64;
    while (max < b->pos + more)
        max *= 2;
    b->mem = static_cast<char *>(loc_realloc(b->mem, max));
    b->max = max;
}

static void bao_write(OutputStream *out, int byte)
{
    if (byte < 0)
        return;
    auto *b = reinterpret_cast<ByteArrayOutputStream *>(out);
    bao_reserve(b, 1);
    b->mem[b->pos++] = static_cast<char>(byte);
}

static void bao_write_block(OutputStream *out, const char *bytes, size_t size)
{
    auto *b = reinterpret_cast<ByteArrayOutputStream *>(out);
    if (size == 0)
        return;
    bao_reserve(b, size);
    memcpy(b->mem + b->pos, bytes, size);
    b->pos += size;
}

extern "C" OutputStream *create_byte_array_output_stream(ByteArrayOutputStream *buf)
{
    memset(buf, 0, sizeof *buf);
    buf->out.write = bao_write;
    buf->out.write_block = bao_write_block;
    return &buf->out;
}

extern "C" void get_byte_array_output_stream_data(ByteArrayOutputStream *buf, char **data, size_t *size)
{
    if (data)
        *data = buf->mem;
    else
        loc_free(buf->mem);
    if (size)
        *size = buf->pos;
    buf->mem = nullptr;
    buf->pos = 0;
    buf->max = 0;
}

static int bai_read(InputStream *inp)
{
    if (inp->cur >= inp->end)
        return MARKER_EOM;
    return *inp->cur++;
}

static int bai_peek(InputStream *inp)
{
    if (inp->cur >= inp->end)
        return MARKER_EOM;
    return *inp->cur;
}

extern "C" InputStream *create_byte_array_input_stream(ByteArrayInputStream *buf, const char *data, size_t size)
{
    buf->inp.read = bai_read;
    buf->inp.peek = bai_peek;
    buf->inp.cur = reinterpret_cast<const unsigned char *>(data);
    buf->inp.end = buf->inp.cur + (data ? size : 0);
    return &buf->inp;
}
