// loader_compress_kernel KERNEL STREAM: compresses a kernel into the kernel
// stream that the image builder would make of it (default LZMA settings),
// so that tests can link the stream without compressing it again.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/mkimage/mkimage.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: loader_compress_kernel KERNEL STREAM\n");
        return 2;
    }
    const std::string kernel_path = argv[1];
    const std::string output = argv[2];
    const std::string temp = output + ".tmp";
    try {
        const auto kernel = marlune::mkimage::read_file(kernel_path);
        marlune::mkimage::check_kernel_size(kernel.size(), kernel_path);
        const auto stream = marlune::mkimage::compress_kernel(kernel, marlune::mkimage::LzmaSettings{});
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(stream.data()),
                      static_cast<std::streamsize>(stream.size()));
            out.close();
            if (!out)
                throw std::runtime_error(output + ": cannot write");
        }
        std::filesystem::rename(temp, output);
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        std::fprintf(stderr, "loader_compress_kernel: %s\n", e.what());
        return 1;
    }
    return 0;
}
