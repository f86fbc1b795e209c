// The yardstick of the HTTP benchmark: a bare Beast server on one I/O thread that parses each
// request and answers it with the reply bytes recorded for its target, on kept-alive
// connections; no router, no layers, no worker pool.
//
//   bare_server FILE TARGET [FILE TARGET...]   (each FILE holds a whole reply, head and body)
//
// It prints "port N" on standard error once it listens on 127.0.0.1.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::map<std::string, std::string, std::less<>> replies;
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       const auto it = replies.find(self->req_.target());
                       const std::string& bytes = it == replies.end() ? kNotFound : it->second;
                       asio::async_write(self->stream_, asio::buffer(bytes),
                                         [self](beast::error_code ec, size_t) {
                                           if (!ec) self->Read();
                                         });
                     });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Connection>(std::move(socket))->Read();
    }
    Accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    replies[argv[i + 1]] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::fprintf(stderr, "port %d\n", acceptor.local_endpoint().port());
  Accept(acceptor);
  ioc.run();
}
