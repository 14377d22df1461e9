// The client's server settings as the back end reads and writes them.
export interface ClientPrefs {
  server_ip: string;
  server_port: number;
  server_master_key: string;
  master: string;
}
