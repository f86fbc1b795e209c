#include "cmd/lumora/app.h"

#include "internal/handlers/led.h"
#include "internal/handlers/schedule.h"
#include "internal/pkg/context.h"
#include "internal/web/server.h"

namespace lumora::app {

Options DefaultOptions() {
  return {
      .log = {.LogLevel = "info",
              .LogDir = "/vsmapp/var/logs",
              .LogFileName = "app.log",
              .MaxSize = 10,
              .MaxBackups = 5,
              .MaxAge = 7},
      .database_path = "/vsmapp/var/lumora.db",
      .listen_address = ":3000",
  };
}

int Run(const Options& options) {
  // 1. The logger; it never fails (a log directory that cannot be made is reported and the
  //    service goes on with the console).
  const zlog::Logger logger = zlog::NewLogger(options.log);

  // 2. The schedule use case over the database at options.database_path; start-up goes on
  //    whether or not it could be made.
  handlers::InitScheduleUseCase(options.database_path, logger);

  // 3. The cached LED state, read from the appliance; failures are logged and start-up goes on.
  handlers::InitLedStatus(Context::Background(), logger);

  // 4. The schedule checker task; its first check runs 60 seconds later.
  handlers::InitScheduler(logger, options.scheduler_clocks);

  // 5. The web server, with the login provider when its settings are complete.
  web::Server server = web::NewServer();

  // 6. The routes; a failure is a fatal entry "设置路由失败" with the error (exit code 1).
  if (const Error err = server.SetupRoutes()) {
    logger.Fatal().Err(err).Msg("设置路由失败");
    return 1;
  }

  // 7. "Starting server at <listen_address>", then serve until the server stops with an error,
  //    which is a fatal entry "启动服务器失败" with the error (exit code 1).
  logger.Info().Msg("Starting server at " + options.listen_address);
  const Error err = server.Run(options.listen_address);
  logger.Fatal().Err(err).Msg("启动服务器失败");
  return 1;
}

}  // namespace lumora::app
