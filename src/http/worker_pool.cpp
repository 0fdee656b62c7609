#include "http/worker_pool.hpp"

namespace zonewarden::http {

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool() { pool_.join(); }

}  // namespace zonewarden::http
