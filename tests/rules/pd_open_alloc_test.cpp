// Opening a compiled pattern database checks its images in the mapping: the
// heap grows by far less than the images' size (one small image per
// platform is copied for the runtime's platform check, and the scratch space
// and rule index are built), however large the images are.

#include <gtest/gtest.h>

#include <hs/hs.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "builder/flow_rules_gen.h"
#include "builder/pd_translate.h"
#include "builder/pd_writer.h"
#include "qorv/pd_database.h"
#include "tests/rules/pd_files.h"
#include "tests/support/alloc_counter.h"

namespace {

namespace qb = qorv::builder;

TEST(PdOpen, ChecksImagesWithoutCopyingThem)
{
    pd_test::install_dir dir;
    const qb::pd_translation t =
        qb::translate_to_pd(qb::generate_flow_rules(120), qb::generated_pd_options());
    qb::write_pd_database(t.db, dir.top());

    // The images the file names, from its list.
    std::ifstream in(dir.top(), std::ios::binary);
    const pd_test::bytes file{std::istreambuf_iterator<char>(in), {}};
    uint64_t images = 0, largest_image = 0;
    for (uint64_t at = pd_test::get64(file, offsetof(qorv_pd_header, hs_db_list_off));; at += 8) {
        const uint64_t off = pd_test::get64(file, at);
        if (off == QORV_PD_ABSENT || off == 0)
            break;
        size_t len = 0;
        ASSERT_EQ(hs_database_size(reinterpret_cast<const hs_database_t *>(file.data() + off), &len),
                  HS_SUCCESS);
        images += len;
        largest_image = std::max<uint64_t>(largest_image, len);
    }
    ASSERT_GT(images, 1u << 18) << "the images should be large enough to show a copy";

    qorv_pd_set_v2_database_paths(dir.top().c_str(), nullptr);
    qorv_test::start_counting_allocations();
    const int mapped = qorv_pd_database_init();
    qorv_test::stop_counting_allocations();
    EXPECT_EQ(mapped, 1);
    qorv_pd_database_deinit();
    qorv_pd_set_v2_database_paths(nullptr, nullptr);
    // Every byte asked for, summed: at least the heap's peak growth. One copy
    // of the images would be as large as they are; what the open may ask for
    // is the scratch space (which grows with the largest image: the flow
    // image that every function shares) and the rule index.
    EXPECT_LT(qorv_test::counted_allocation_bytes(), images / 2)
        << "images " << images << ", largest " << largest_image;
    EXPECT_LT(qorv_test::largest_counted_allocation(), largest_image / 2)
        << "largest image " << largest_image;
}

} // namespace
