// The HTTP request path in process: the server's connection (Beast parser, header and body
// limits, local-request guard) in front of the server's own route table (presence, actions,
// logs, the file server), over an in-memory stream. Each input is sent on a fresh connection
// and the sending side closed; the answer is read to the end.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "cmd/server/gpu_system.h"
#include "cmd/server/routes.h"
#include "cmd/server/server_parts.h"
#include "fuzz/check.h"
#include "shell/assets.h"
#include "shell/router.h"
#include "shell/serving/connection.h"
#include "shell/serving/memory_stream.h"

using namespace vesk;

namespace {

namespace net = boost::asio;
using boost::beast::test::stream;

// The server's parts live as long as the process (globals, so the leak check sees them held).
Router* router;
server::ServerParts* parts;
AssetTree* tree;
std::shared_ptr<serving::ServingContext>* context;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  router = new Router;
  parts = new server::ServerParts(server::systemGpuSources());
  tree = new AssetTree(embeddedFiles());
  FUZZ_CHECK(server::routes(*router, *parts, *tree).ok());
  context = new std::shared_ptr<serving::ServingContext>(std::make_shared<serving::ServingContext>(*router, ServeOptions{}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::io_context ioc;
  stream peer(ioc);
  {
    stream end(ioc);
    peer.connect(end);
    serving::startConnection(std::move(end), *context);
  }
  net::write(peer, net::buffer(data, size));
  peer.close();  // the server reads the input, then the end of the stream
  // Runs until the connection has answered what it could and closed: blocking routes answer
  // from the pool, which holds the io_context's work until they are back.
  ioc.run();
  std::string answer = peer.str();
  if (!answer.empty()) FUZZ_CHECK(answer.compare(0, 9, "HTTP/1.1 ") == 0 || answer.compare(0, 9, "HTTP/1.0 ") == 0);
  return 0;
}
