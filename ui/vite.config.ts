import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // Fonts stay separate files: the shell serves each asset from memory by name.
    assetsInlineLimit: 0,
  },
});
