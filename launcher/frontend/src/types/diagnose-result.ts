// The answer of `collect_diagnose`.
export interface DiagnoseResult {
  zip_path: string;
  uploaded: boolean;
  upload_error: string | null;
}
