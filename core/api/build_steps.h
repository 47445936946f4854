// How an image build's steps travel from the daemon to its clients: each
// step, as it begins, is the detail of the publish job's "building" step,
// so the job's events carry them and their times without a field of their
// own. The daemon words them here and the clients read them back here.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// "Step 2 of 5: RUN npm ci", "Step 1 of 3 (build): FROM node:22" (the
// stage's name when the Dockerfile has several); n of 0 or less is the
// image being written out once the last step ran: "Writing the image".
std::string BuildStepDetail(int n, int of, std::string_view stage, std::string_view instruction);

// What names the step in such a detail ("Step 2 of 5", "Step 1 of 3
// (build)", "Writing the image"); "" for any other detail.
std::string BuildStepName(std::string_view detail);

}  // namespace qv::api
